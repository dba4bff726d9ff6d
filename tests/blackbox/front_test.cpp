// The front end: help, description, unknown words, exit statuses, the env
// file, and orderly answers to bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.hpp"

namespace bb {
namespace {

// The help text word for word (the program adds one line feed).
const std::string HELP_TEXT =
    "orvik nimbra — DashScope on YOUR key (no gateway, no fallback)\n"
    "\n"
    "  accounts [--example] [--json]   key provenance per host (never the key)\n"
    "  status [--host H] [--json]      keys resolve? host probes reachable?\n"
    "  models [--kind chat|image|video|speech] [--live] [--json]\n"
    "                                  the catalog — chat + media (data file).\n"
    "                                  --live asks the platform what it serves\n"
    "                                  TODAY and flags what this table lacks\n"
    "  chat \"<prompt>\" [--model M] [--host intl|asia] [--system S]\n"
    "       [--max-tokens N] [--reasoning-effort L] [--no-think]\n"
    "       [--raw|--json]             chat completions on the OpenAI-compatible\n"
    "                                  surface; STREAMS to stdout by default.\n"
    "                                  Default model qwen3.8-max\n"
    "  image \"<prompt>\" [--model M] [--size WxH] [--n N] [--edit FILE]…\n"
    "        [--negative S] [--seed N] [--no-prompt-extend]\n"
    "        [--wait|--submit] [--host intl|asia] [--json]\n"
    "                                  generate (or edit) images; files land in\n"
    "                                  ~/Pictures/generated\n"
    "  video \"<prompt>\" [--model M] [--image FILE|URL] [--last-frame FILE|URL] [--duration N]\n"
    "        [--size WxH | --resolution R --ratio R] [--seed N]\n"
    "        [--wait|--submit] [--host intl|asia] [--json]\n"
    "                                  submit a video task. DEFAULT --submit:\n"
    "                                  prints the task id + resume command\n"
    "  speech \"<text>\" [--model M] [--voice V] [--language L]\n"
    "        [--host intl|asia] [--json]\n"
    "                                  synthesize speech (synchronous lane)\n"
    "  task <id> [--wait] [--host intl|asia] [--json]\n"
    "                                  inspect/poll any submitted task; --wait\n"
    "                                  downloads the artifact on success\n"
    "  gallery [--json]                ~/Pictures/generated, newest first\n"
    "                                  (the SAME gallery orvik vorl writes)\n"
    "\n"
    "Credentials resolve: env DASHSCOPE_API_KEY → `secrets get DASHSCOPE_API_KEY`\n"
    "→ <fleet home>/config/alicloud-accounts.json DashScope keys[]. The env var\n"
    "alone is sufficient — nothing else is required. Keys are HOST-SCOPED: a\n"
    "pay-as-you-go key (sk-…) belongs to dashscope-intl.aliyuncs.com, a\n"
    "token-plan key (sk-sp-…) to token-plan.ap-southeast-1.maas.aliyuncs.com —\n"
    "a valid key on the wrong host 401s, and the error says so. Chat rides the\n"
    "OpenAI-compatible surface on both hosts; the marketplace model ZHIPU/GLM-5.3\n"
    "additionally wants DASHSCOPE_API_KEY_CREDITS (same intl host, a separate\n"
    "billing wallet).";

std::string help_text() {
  Sandbox sb;
  return sb.run({"--help"}).out;
}

TEST(Front, HelpWordsAllPrintTheHelpText) {
  Sandbox sb;
  const Result no_args = sb.run({});
  EXPECT_EQ(no_args.status, 0);
  EXPECT_EQ(no_args.err, "");
  EXPECT_EQ(no_args.out, HELP_TEXT + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "chat", "--json"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, no_args.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Front, DescribePrintsTheOneLineDescription) {
  Sandbox sb;
  const Result r = sb.run({"--describe", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "nimbra — BYO-key DashScope: chat + image/video/speech + async tasks on your own key "
            "(your key, your bill)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(help_text().find("--describe"), std::string::npos);
}

TEST(Front, VersionPrintsTheNameAndTheVersion) {
  Sandbox sb;
  const Result r = sb.run({"--version", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "orvik-nimbra " NIMBRA_VERSION "\n");
  EXPECT_EQ(r.err, "");
  const Result launcher = sb.run_program(ORVIK_LAUNCHER, {"--version"});
  EXPECT_EQ(launcher.status, 0);
  EXPECT_EQ(launcher.out, "orvik " NIMBRA_VERSION "\n");
  EXPECT_EQ(launcher.err, "");
  const Result through_launcher = sb.run_program(ORVIK_LAUNCHER, {"nimbra", "--version"});
  EXPECT_EQ(through_launcher.out, r.out);
  EXPECT_EQ(help_text().find("--version"), std::string::npos);
}

TEST(Front, UnknownWordsAreUsageErrors) {
  Sandbox sb;
  for (const std::string word : {"Chat", "", "--json", "chat2"}) {
    SCOPED_TRACE(word);
    const Result r = sb.run({word, "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command '" + word +
                         "'. Try: orvik nimbra chat, image, video, speech, task, models, status, "
                         "accounts, gallery.\n");
  }
}

TEST(Front, ArgumentThatIsNotUtf8IsAnOrderlyRuntimeError) {
  Sandbox sb;
  const Result r = sb.run({"chat", "caf\xe9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvik-nimbra: argument 2 is not valid UTF-8: \"caf\\u{fffd}\"\n");
}

TEST(Front, ClosedStandardOutputIsAnOrderlyRuntimeError) {
  Sandbox sb;
  // The shell closes the program's standard output before it writes.
  const Result r =
      sb.run_program("/bin/sh", {"-c", "\"$0\" --help >&-; echo \"status $?\"", nimbra_binary()});
  EXPECT_EQ(r.out, "status 1\n");
  EXPECT_EQ(r.err, "orvik-nimbra: cannot write standard output: Bad file descriptor\n");
  const Result piped =
      sb.run_program("/bin/sh", {"-c", "\"$0\" --help | head -c 0; exit 0", nimbra_binary()});
  EXPECT_EQ(piped.status, 0);
}

TEST(Front, EnvFileVariablesReachTheProgram) {
  Sandbox sb;
  sb.write(".orvik/config/secrets.json", R"({"env_file": "~/keys.env", "other": 1})");
  // A bad base-URL override named only in the env file must reach the
  // program and stop the command.
  sb.write("keys.env", "# keys\r\nexport ORVIK_NIMBRA_ASIA_BASE_URL=ftp://x\r\nBAD LINE\r\n");
  const Result r = sb.run({"gallery"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "orvik-nimbra: ORVIK_NIMBRA_ASIA_BASE_URL is \"ftp://x\" — expected https://HOST[:PORT] "
      "with no path or trailing slash, or http:// for a loopback host (127.0.0.1, localhost, "
      "[::1])\n");
}

TEST(Front, EnvFileNeverOverridesTheEnvironment) {
  Sandbox sb;
  sb.write(".orvik/config/secrets.json", R"({"env_file": "~/keys.env"})");
  sb.write("keys.env", "ORVIK_NIMBRA_ASIA_BASE_URL=ftp://x\n");
  sb.env["ORVIK_NIMBRA_ASIA_BASE_URL"] = "";  // exported empty: left alone, so no override
  const Result r = sb.run({"gallery"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Front, BinaryOrHugeEnvFileIsIgnored) {
  Sandbox sb;
  sb.write(".orvik/config/secrets.json", R"({"env_file": "~/keys.env"})");
  std::string huge = "ORVIK_NIMBRA_ASIA_BASE_URL=ftp://x\n";
  huge.append(17 * 1024 * 1024, '#');
  for (const std::string& text :
       {std::string("ORVIK_NIMBRA_ASIA_BASE_URL=ftp://x\n\xff\xfe\0\x01", 39), huge}) {
    SCOPED_TRACE(text.size());
    sb.write("keys.env", text);
    // Had the bad override been applied, gallery would fail naming it.
    const Result r = sb.run({"gallery"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Front, LauncherRunsModulesAndRefusesUnknownOnes) {
  Sandbox sb;
  const Result r = sb.run_program(ORVIK_LAUNCHER, {"nimbra", "--describe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("nimbra — BYO-key DashScope"));
  const Result list = sb.run_program(ORVIK_LAUNCHER, {});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("  nimbra\n"), std::string::npos);
  const Result unknown = sb.run_program(ORVIK_LAUNCHER, {"vorlx"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("orvik: unknown module 'vorlx'"));
}

}  // namespace
}  // namespace bb
