// The command table agrees with itself, with the help text, the man page and
// the README: every word and flag of the table is documented under its
// command, and nothing documents a flag the command does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "dispatch.hpp"

namespace nimbra {
namespace {

using FlagSet = std::set<std::string>;
// Command word (or help word) → the flags its documentation shows.
using Documented = std::map<std::string, FlagSet>;

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FlagSet flags_in(const std::string& text) {
  static const std::regex FLAG(R"(--[a-z][a-z-]*)");
  FlagSet out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), FLAG); it != std::sregex_iterator();
       ++it)
    out.insert(it->str());
  return out;
}

FlagSet table_flags(const Command& command) {
  FlagSet out;
  for (const auto& flag : command.flags) out.insert(std::string(flag.name));
  return out;
}

// Splits `lines` into entries: a line matching `start` opens an entry named
// by its first group; the lines up to the next one belong to it.
Documented entries(const std::string& text, const std::regex& start) {
  Documented out;
  std::istringstream in(text);
  std::string word;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, start)) word = m[1];
    if (!word.empty()) out[word].merge(flags_in(line));
  }
  return out;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const auto begin = text.find(from);
  EXPECT_NE(begin, std::string::npos) << from;
  const auto end = text.find(to, begin + from.size());
  return text.substr(begin + from.size(), end - begin - from.size());
}

// The commands block of the help text, one entry per command word.
Documented in_help_text() {
  const std::string text(HELP_TEXT);
  return entries(between(text, "\n\n", "\n\n"), std::regex(R"(^  ([a-z]+) )"));
}

// The COMMANDS section of the man page, one entry per .TP paragraph.
Documented in_man_page() {
  std::string text = read_source("packaging/man/orvik-nimbra.1.in");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  // A paragraph's first line names its word; later .B lines are prose.
  text = std::regex_replace(text, std::regex(R"(\.TP\n\.BR? )"), "@TP ");
  return entries(between(text, ".SH COMMANDS\n", "\n.SH "), std::regex(R"(^@TP ([a-z-]+))"));
}

// The README's table of commands, one entry per word (models has two rows).
Documented in_readme() {
  const std::string text = between(read_source("README.md"), "## Commands\n", "\n## ");
  return entries(between(text, "| --- | --- | --- |\n", "\n\n"), std::regex(R"(^\| `([a-z-]+))"));
}

// The help text is fixed word for word; it leaves out these flags that
// their commands read.
const std::map<std::string, FlagSet> NOT_IN_HELP_TEXT = {
    {"chat",
     {"--file", "--image", "--video", "--audio", "--show-reasoning", "--search", "--schema",
      "--json-object", "--continue", "--conversation"}},
    {"image", {"--no-preview"}},
    {"models", {"--host"}},
    {"video", {"--no-prompt-extend"}},
    {"speech", {"--instructions"}},
    {"gallery", {"--show", "--html", "--open"}},
};

void expect_documents_the_table(Documented documented,
                                const std::map<std::string, FlagSet>& left_out,
                                const std::set<std::string>& extra_words,
                                bool listed_only = false) {
  for (const auto& command : COMMANDS) {
    const std::string word(command.word);
    SCOPED_TRACE(word);
    if (listed_only && !command.listed) {
      EXPECT_FALSE(documented.contains(word));
      continue;
    }
    ASSERT_TRUE(documented.contains(word));
    FlagSet want = table_flags(command);
    if (left_out.contains(word))
      for (const auto& flag : left_out.at(word)) want.erase(flag);
    EXPECT_EQ(documented[word], want);
    documented.erase(word);
  }
  // What is left documents the dispatcher's own words, which take no flags.
  for (const auto& [word, flags] : documented) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(extra_words.contains(word));
    for (const auto& flag : flags) EXPECT_TRUE(extra_words.contains(flag)) << flag;
  }
}

const std::set<std::string> DISPATCHER_WORDS = {"help", "-h", "--help", "--describe", "--version"};

TEST(CommandTable, HelpTextShowsEveryCommandWithItsFlags) {
  expect_documents_the_table(in_help_text(), NOT_IN_HELP_TEXT, {}, /*listed_only=*/true);
}

TEST(CommandTable, ManPageShowsEveryCommandWithItsFlags) {
  expect_documents_the_table(in_man_page(), {}, DISPATCHER_WORDS);
}

TEST(CommandTable, ReadmeShowsEveryCommandWithItsFlags) {
  expect_documents_the_table(in_readme(), {}, DISPATCHER_WORDS);
}

TEST(CommandTable, RowsAreWellFormed) {
  std::set<std::string_view> words;
  for (const auto& command : COMMANDS) {
    SCOPED_TRACE(command.word);
    EXPECT_NE(command.handler, nullptr);
    EXPECT_TRUE(words.insert(command.word).second) << "word twice";
    std::set<std::string_view> names;
    for (const auto& flag : command.flags) {
      SCOPED_TRACE(flag.name);
      EXPECT_TRUE(flag.name.size() > 2 && flag.name.starts_with("--"));
      EXPECT_TRUE(names.insert(flag.name).second) << "flag twice";
      // The positional scan reads the command's own flags as they are.
      EXPECT_EQ(is_value_flag(flag.name, command.word), flag.takes == Takes::Value);
      EXPECT_TRUE(flag.hint != Hint::Model || command.models.has_value());
      EXPECT_TRUE(flag.hint == Hint::None || flag.takes == Takes::Value);
    }
  }
  for (const auto word : HELP_WORDS) EXPECT_FALSE(words.contains(word)) << word;
  // Each shared value flag is some command's value flag.
  for (const auto shared : SHARED_VALUE_FLAGS) {
    SCOPED_TRACE(shared);
    EXPECT_TRUE(std::ranges::any_of(COMMANDS, [&](const Command& command) {
      return std::ranges::any_of(command.flags, [&](const Flag& flag) {
        return flag.name == shared && flag.takes == Takes::Value;
      });
    }));
  }
}

}  // namespace
}  // namespace nimbra
