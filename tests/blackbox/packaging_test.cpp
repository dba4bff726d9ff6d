// The man page and the shell completions agree with the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "harness.hpp"

namespace bb {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands and their flags are checked against the command table by
// the unit tests; this checks the rest of the generated page.
TEST(PackagingNoMemcheck, ManPageNamesTheEnvironmentFilesAndStatuses) {
  const std::string man = read_file(std::string(NIMBRA_MAN_DIR) + "/orvik-nimbra.1");
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(man.find("@PROJECT_VERSION@"), std::string::npos);
  for (const char* word : {"ORVIK_NIMBRA_INTL_BASE_URL", "ORVIK_NIMBRA_ASIA_BASE_URL",
                           "SSL_CERT_FILE", "https_proxy", "ORVIK_NIMBRA_LOG", "ORVIK_LOG",
                           "ORVIK_NIMBRA_PROGRESS", "DASHSCOPE_API_KEY", "alicloud-accounts.json",
                           "secrets.json", "Pictures/generated", "EXIT STATUS", "EXAMPLES"}) {
    SCOPED_TRACE(word);
    EXPECT_NE(man.find(word), std::string::npos);
  }
}

TEST(PackagingNoMemcheck, ManPagesRenderWithoutWarnings) {
  Sandbox sb;
  for (const char* page : {"orvik-nimbra.1", "orvik.1"}) {
    SCOPED_TRACE(page);
    const Result r = sb.run_program("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z",
                                                       std::string(NIMBRA_MAN_DIR) + "/" + page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

enum class Shell { Bash, Zsh, Fish };

// Runs a generated completion script on a command line whose last word is
// being completed, as the shell would, and returns the candidates sorted
// (every shell sorts them for display). zsh's compadd and _files only work
// inside its completion system, so small stand-ins print what they are
// given; fish completes the line itself.
std::vector<std::string> complete(const Sandbox& sb, Shell shell, const std::string& line) {
  const std::string dir = NIMBRA_COMPLETIONS_DIR;
  Result r;
  switch (shell) {
    case Shell::Bash:
      r = sb.run_program(
          "/bin/bash",
          {"-c",
           "source \"$1\"; read -ra COMP_WORDS <<< \"$0\"; [[ $0 == *' ' ]] && COMP_WORDS+=(''); "
           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orvik_nimbra; "
           "printf '%s\\n' \"${COMPREPLY[@]}\"",
           line, dir + "/orvik-nimbra.bash"});
      break;
    case Shell::Zsh:
      r = sb.run_program(
          "/usr/bin/zsh",
          {"-f", "-c",
           "compadd() { local -a c; while (( $# )); do case $1 in -a) shift; c+=(${(P)1});; "
           "--) shift; c+=(\"$@\"); break;; -*) ;; *) c+=(\"$1\");; esac; shift; done; "
           "local w; for w in $c; do [[ $w == ${PREFIX}* ]] && print -r -- $w; done; return 0; }; "
           "_files() { print -r -- '(files)'; }; words=(${(z)0}); "
           "[[ $0 == *' ' ]] && words+=(''); CURRENT=${#words}; PREFIX=${words[CURRENT]}; "
           "source $1",
           line, dir + "/_orvik"});
      break;
    case Shell::Fish:
      r = sb.run_program("/usr/bin/fish",
                         {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                          dir + "/orvik.fish", line});
      break;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  for (std::string candidate : lines_of(r.out)) {
    candidate = candidate.substr(0, candidate.find('\t'));  // fish adds descriptions
    if (!candidate.empty()) out.push_back(candidate);
  }
  std::ranges::sort(out);
  return out;
}

TEST(PackagingNoMemcheck, CompletionsOfEveryShellOfferWordsFlagsAndValues) {
  Sandbox sb;
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V want;  // sorted
  } cases[] = {
      {"orvik nimbra ch", {"chat"}},
      {"orvik-nimbra s", {"speech", "status"}},
      {"orvik nim", {"nimbra"}},
      {"orvik --v", {"--version"}},
      {"orvik nimbra --v", {"--version"}},
      {"orvik-nimbra --ver", {"--version"}},
      {"orvik nimbra image --model qwen-image-",
       {"qwen-image-2.0", "qwen-image-2.0-pro", "qwen-image-3.0", "qwen-image-3.0-pro",
        "qwen-image-edit", "qwen-image-edit-max", "qwen-image-edit-plus", "qwen-image-max",
        "qwen-image-plus"}},
      {"orvik nimbra chat --model ZH", {"ZHIPU/GLM-5.3"}},
      {"orvik nimbra video --model wan2.7", {"wan2.7-i2v", "wan2.7-t2v"}},
      {"orvik nimbra speech --voice K", {"Kai", "Katerina"}},
      {"orvik nimbra status --host token", {"token-plan", "token-plan-ap-southeast-1"}},
      {"orvik nimbra models --kind t", {"tts"}},
      {"orvik nimbra chat --r", {"--raw", "--reasoning-effort"}},
      {"orvik nimbra task --", {"--host", "--json", "--no-history", "--wait"}},
      {"orvik nimbra chat --no", {"--no-history", "--no-think"}},
      {"orvik nimbra hi", {"history"}},
      {"orvik nimbra image --size 1664", {"1664*928"}},
      {"orvik nimbra batch ", {"cancel", "list", "submit"}},
      {"orvik-nimbra batch s", {"submit"}},
      {"orvik nimbra batch submit --w", {"--wait", "--window"}},
  };
  sb.write("pics/cat.png", "x");
  for (const auto& [shell, name] : {std::pair{Shell::Bash, "bash"}, std::pair{Shell::Zsh, "zsh"},
                                    std::pair{Shell::Fish, "fish"}}) {
    SCOPED_TRACE(name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(complete(sb, shell, c.line), c.want);
    }
    // The stand-in for zsh's _files shows that file names are offered.
    EXPECT_EQ(complete(sb, shell, "orvik nimbra image --edit home/pics/c"),
              shell == Shell::Zsh ? V{"(files)"} : V{"home/pics/cat.png"});
  }
}

}  // namespace
}  // namespace bb
