// Writes the shell completion scripts for orvik nimbra. The command words,
// their flags and what follows each flag come from the command table; model
// ids, voices, sizes and host names from the built-in tables, so the scripts
// follow both whenever they change.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat_body.hpp"
#include "commands.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra {
namespace {

// Joins words with single spaces and no space before the first, so adding "a" and then "b" to an
// empty string gives "a b". Every word list the scripts embed is built this way.
void append_word(std::string& out, std::string_view word) {
  if (!out.empty()) out += ' ';
  out += word;
}

// Keeps catalog order and only the first row for each id, because the set refuses an id it already
// holds. An id listed in two rows of the same kind is still offered once.
std::string models_of(catalog::ModelKind kind) {
  std::set<std::string_view> seen;
  std::string out;
  for (const auto& row : catalog::CATALOG)
    if (row.kind == kind && seen.insert(row.id).second) append_word(out, row.id);
  return out;
}

// The words that complete the value of `flag` of `command`; empty when the
// value is free text or a file name.
std::string value_words(const Command& command, const Flag& flag) {
  std::string out;
  // Each hint draws from one built-in table, so the scripts change whenever that table does. The
  // words come out space-separated, and each shell's writer quotes them in its own way.
  switch (flag.hint) {
    case Hint::Model:
      // A command with no model kind offers nothing here, so free_value_flags then treats its
      // model flag as free text.
      if (command.models) out = models_of(*command.models);
      break;
    case Hint::Host:
      for (const auto& host : resolve::HOSTS)
        for (const auto alias : host.aliases) append_word(out, alias);
      break;
    case Hint::Kind:
      for (const auto& kind : catalog::KIND_NAMES) append_word(out, kind.name);
      break;
    case Hint::Voice:
      // The word "list" is offered ahead of the voice names.
      out = "list";
      for (const auto voice : catalog::VOICES) append_word(out, voice);
      break;
    case Hint::Effort:
      for (const auto effort : REASONING_EFFORTS) append_word(out, effort);
      break;
    case Hint::FixedSize:
      for (const auto size : catalog::FIXED_SIZES) append_word(out, size);
      break;
    // Neither case has fixed words: each shell completes File from the file system and leaves None
    // to the user.
    case Hint::None:
    case Hint::File:
      break;
  }
  return out;
}

// Each word in single quotes, so that zsh does not glob "1664*928".
std::string zsh_quoted(const std::string& words) {
  // Each space closes one quote and opens the next, so "a b" becomes 'a' 'b'. The words must
  // therefore hold no single quote, which would end the quoting.
  std::string out = "'";
  for (const char c : words) out += c == ' ' ? std::string("' '") : std::string(1, c);
  return out + "'";
}

// fish expands the words of -a: a glob character needs a backslash, which
// inside single quotes is written twice.
std::string fish_escaped(const std::string& words) {
  std::string out;
  for (const char c : words) {
    // So "1664*928" is written 1664\\*928, which fish reads inside the single-quoted -a list as
    // one escaped star.
    if (c == '*' || c == '?') out += "\\\\";
    out += c;
  }
  return out;
}

// A command that records in the history also takes the switch that keeps
// a run out of it.
constexpr std::string_view NO_HISTORY = "--no-history";

// These are the words offered where a flag may go. In bash that is only a word starting with "-";
// in zsh it is any word that no value rule claimed.
std::string flag_words(const Command& command) {
  std::string out;
  for (const auto& flag : command.flags) append_word(out, flag.name);
  if (command.records) append_word(out, NO_HISTORY);
  return out;
}

std::string sub_words(const Command& command) {
  std::string out;
  for (const auto word : command.words) append_word(out, word);
  return out;
}

// The command words followed by the help words and the version word.
std::string first_words() {
  std::string out;
  for (const auto& command : COMMANDS) append_word(out, command.word);
  for (const auto word : HELP_WORDS) append_word(out, word);
  append_word(out, VERSION_WORD);
  return out;
}

// What the launcher takes first: the module, or its own version word.
std::string launcher_words() { return "nimbra " + std::string(VERSION_WORD); }

// The value flags of `command` whose value is free text, joined by "|".
std::string free_value_flags(const Command& command) {
  std::string out;
  for (const auto& flag : command.flags) {
    // A flag counts as free text when it takes a value, is not a file and has no word list. Two
    // such flags, --a and --b, give "--a|--b", which is a valid case pattern in both shells.
    if (flag.takes != Takes::Value || flag.hint == Hint::File ||
        !value_words(command, flag).empty())
      continue;
    if (!out.empty()) out += '|';
    out += flag.name;
  }
  return out;
}

// The emitted function first finds where the module's words start. Under orvik the second word
// must be nimbra and base becomes 2; otherwise base stays 1. It then offers the command words at
// base and branches on the command word.
void bash() {
  std::printf("# bash completion for orvik nimbra and orvik-nimbra (generated from the catalog)\n");
  // The raw text passes through printf, so a literal percent sign added to it must be written %%.
  // The two %s take the launcher words and then the first words, in that order.
  std::printf(R"(
_orvik_nimbra_reply() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_orvik_nimbra_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_orvik_nimbra() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} base=1
  COMPREPLY=()
  if [[ ${COMP_WORDS[0]##*/} == orvik ]]; then
    if (( COMP_CWORD == 1 )); then
      _orvik_nimbra_reply "%s" "$cur"
      return
    fi
    [[ ${COMP_WORDS[1]} == nimbra ]] || return
    base=2
  fi
  if (( COMP_CWORD == base )); then
    _orvik_nimbra_reply "%s" "$cur"
    return
  fi
  local cmd=${COMP_WORDS[base]} flags=
  case $cmd in
)",
              launcher_words().c_str(), first_words().c_str());
  // Each command gets one case arm. It sets the flag list and offers the sub-words only at the
  // word right after the command, and only when that word does not start with "-". It then matches
  // the previous word against the command's value flags.
  for (const auto& command : COMMANDS) {
    std::printf("    %s)\n      flags='%s'\n", std::string(command.word).c_str(),
                flag_words(command).c_str());
    if (!command.words.empty())
      std::printf(
          "      if (( COMP_CWORD == base + 1 )) && [[ $cur != -* ]]; then\n"
          "        _orvik_nimbra_reply '%s' \"$cur\"\n        return\n      fi\n",
          sub_words(command).c_str());
    std::printf("      case $prev in\n");
    for (const auto& flag : command.flags) {
      const std::string name(flag.name);
      if (flag.hint == Hint::File)
        std::printf("        %s) _orvik_nimbra_files \"$cur\"; return ;;\n", name.c_str());
      else if (const std::string words = value_words(command, flag); !words.empty())
        std::printf("        %s) _orvik_nimbra_reply '%s' \"$cur\"; return ;;\n", name.c_str(),
                    words.c_str());
    }
    // A free-text value ends completion with an empty reply, so the flag list is not offered where
    // a value is being typed.
    if (const std::string free = free_value_flags(command); !free.empty())
      std::printf("        %s) return ;;\n", free.c_str());
    std::printf("      esac ;;\n");
  }
  // After the per-command case, only a word starting with "-" gets the flag list. One complete
  // line registers the same function for both program names.
  std::printf(R"(  esac
  if [[ $cur == -* ]]; then
    _orvik_nimbra_reply "$flags" "$cur"
  fi
}
complete -F _orvik_nimbra orvik-nimbra orvik
)");
}

// zsh's words array counts from 1 and CURRENT indexes the word being completed. With offset 1 the
// command is words[2]; under orvik, where offset becomes 2, it is words[3].
void zsh() {
  std::printf("#compdef orvik orvik-nimbra\n");
  std::printf("# zsh completion for orvik nimbra and orvik-nimbra (generated from the catalog)\n");
  std::printf("_orvik_nimbra() {\n");
  std::printf("  local -a cmds\n  cmds=(%s)\n", first_words().c_str());
  std::printf("  local offset=1\n");
  std::printf("  if [[ ${words[1]:t} == orvik ]]; then\n");
  std::printf("    if (( CURRENT == 2 )); then compadd -- %s; return; fi\n",
              launcher_words().c_str());
  std::printf("    [[ ${words[2]} == nimbra ]] || return\n    offset=2\n  fi\n");
  std::printf("  if (( CURRENT == offset + 1 )); then compadd -a cmds; return; fi\n");
  std::printf("  local cmd=${words[offset+1]} prev=${words[CURRENT-1]}\n");
  std::printf("  case $cmd in\n");
  for (const auto& command : COMMANDS) {
    std::printf("    %s)\n", std::string(command.word).c_str());
    if (!command.words.empty())
      std::printf(
          "      if (( CURRENT == offset + 2 )) && [[ $PREFIX != -* ]]; then\n"
          "        compadd -- %s; return\n      fi\n",
          sub_words(command).c_str());
    std::printf("      case $prev in\n");
    for (const auto& flag : command.flags) {
      const std::string name(flag.name);
      // File flags hand over to _files. Listed values go through zsh_quoted, so glob characters
      // reach compadd literally.
      if (flag.hint == Hint::File)
        std::printf("        %s) _files; return ;;\n", name.c_str());
      else if (const std::string words = value_words(command, flag); !words.empty())
        std::printf("        %s) compadd -- %s; return ;;\n", name.c_str(),
                    zsh_quoted(words).c_str());
    }
    if (const std::string free = free_value_flags(command); !free.empty())
      std::printf("        %s) return ;;\n", free.c_str());
    // Unlike bash, any word that no value rule returned for falls through to the flag list, with
    // or without a leading "-".
    std::printf("      esac\n      compadd -- %s ;;\n", flag_words(command).c_str());
  }
  // The script ends by calling the function it defines, passing along its own arguments.
  std::printf("  esac\n}\n_orvik_nimbra \"$@\"\n");
}

// The rules are written twice, once per program name. For orvik every condition starts with a
// check that nimbra was seen, so those rules apply only inside the module.
void fish() {
  std::printf("# fish completion for orvik nimbra and orvik-nimbra (generated from the catalog)\n");
  std::string words;
  // Holds all command words. They serve both as the offered words and in the condition that stops
  // offering them once any one of them is on the line.
  for (const auto& command : COMMANDS) append_word(words, command.word);
  for (const char* prog : {"orvik-nimbra", "orvik"}) {
    const bool launcher = std::string_view(prog) == "orvik";
    // The substr(2) calls below assume the version word and flag names start with "--", since
    // fish's -l takes a long option name without its dashes.
    const std::string in_nimbra = launcher ? "__fish_seen_subcommand_from nimbra; and " : "";
    // A rule with both -a and -l would offer the words as the option's value.
    if (launcher)
      std::printf(
          "complete -c orvik -f -n '__fish_use_subcommand' -a nimbra\n"
          "complete -c orvik -f -n '__fish_use_subcommand' -l %s\n",
          std::string(VERSION_WORD.substr(2)).c_str());
    std::printf("complete -c %s -f -n '%snot __fish_seen_subcommand_from %s' -a '%s'\n", prog,
                in_nimbra.c_str(), words.c_str(), words.c_str());
    std::printf("complete -c %s -f -n '%snot __fish_seen_subcommand_from %s' -l %s\n", prog,
                in_nimbra.c_str(), words.c_str(), std::string(VERSION_WORD.substr(2)).c_str());
    for (const auto& command : COMMANDS) {
      // Sub-words are offered after their command, and only until one of them appears.
      if (!command.words.empty()) {
        const std::string words_of = sub_words(command);
        std::printf(
            "complete -c %s -f -n '%s__fish_seen_subcommand_from %s; and not "
            "__fish_seen_subcommand_from %s' -a '%s'\n",
            prog, in_nimbra.c_str(), std::string(command.word).c_str(), words_of.c_str(),
            words_of.c_str());
      }
      for (const auto& flag : command.flags) {
        std::string values;
        // -r makes the option take an argument and -F offers files for it. The -x used below also
        // takes an argument but offers no files, so a listed or free value is never completed from
        // the file system. A flag that takes no value gets no extra switches.
        if (flag.hint == Hint::File)
          values = " -r -F";
        else if (const std::string list = value_words(command, flag); !list.empty())
          values = " -x -a '" + fish_escaped(list) + "'";
        else if (flag.takes == Takes::Value)
          values = " -x";
        std::printf("complete -c %s -n '%s__fish_seen_subcommand_from %s' -l %s%s\n", prog,
                    in_nimbra.c_str(), std::string(command.word).c_str(),
                    std::string(flag.name.substr(2)).c_str(), values.c_str());
      }
      // For commands that record, the --no-history switch follows the same rule as the command's
      // other flags.
      if (command.records)
        std::printf("complete -c %s -n '%s__fish_seen_subcommand_from %s' -l %s\n", prog,
                    in_nimbra.c_str(), std::string(command.word).c_str(),
                    std::string(NO_HISTORY.substr(2)).c_str());
    }
  }
}

}  // namespace
}  // namespace nimbra

// The shell name is the only argument. A missing or unknown one prints the usage, writes no script
// and exits with 2.
int main(int argc, char** argv) {
  const std::string_view shell = argc > 1 ? argv[1] : "";
  if (shell == "bash")
    nimbra::bash();
  else if (shell == "zsh")
    nimbra::zsh();
  else if (shell == "fish")
    nimbra::fish();
  else {
    std::fprintf(stderr, "usage: nimbra-completions bash|zsh|fish\n");
    return 2;
  }
  // Exits with 1 if the error flag of standard output is set by this point, so a failed write of
  // the script is not reported as success.
  return std::ferror(stdout) ? 1 : 0;
}
