/*
 * Tests the configuration helpers: how a home base is picked from an override and HOME, how the
 * secrets file names an env file and expands its path, how env-file lines become ordered
 * name/value pairs, and how those pairs join the process environment without displacing anything
 * already set. The environment tests change real variables through ScopedEnv, and the last test
 * reads environ directly so that the order of entries can be checked as well as their values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Declared here because the last test compares the raw entry list, order included; getenv alone
// could not show where new entries land.
extern char** environ;

#include "orvik/config/home.hpp"
#include "orvik/config/secrets.hpp"
#include "scoped_env.hpp"

namespace {

using config::secrets::EnvPairs;
using config::secrets::EnvViews;
using config::secrets::parse_env_file;

// A non-empty override is returned as given; with the flag true, an empty override falls back to
// HOME plus "/.orvik", and a trailing slash on HOME is not doubled; with no override and the flag
// false, or no HOME at all, there is no base.
TEST(Home, HomeBaseDecision) {
  using config::home::home_base;
  EXPECT_EQ(home_base("/o", "/h", false), "/o");
  EXPECT_EQ(home_base("", "/h", true), "/h/.orvik");
  EXPECT_EQ(home_base(std::nullopt, "/h", false), std::nullopt);
  EXPECT_EQ(home_base(std::nullopt, std::nullopt, true), std::nullopt);
  EXPECT_EQ(home_base(std::nullopt, "/h/", true), "/h/.orvik");
}

// With ORVIK_HOME empty, the init base still comes from HOME while the live base is none; a set
// ORVIK_HOME is taken as the live base even for a directory that does not exist.
// ORVIK_SECRETS_CONFIG is returned as given, relative included, and an empty value counts as
// unset.
TEST(Home, InitAndLiveBases) {
  ScopedEnv env;
  env.set("HOME", "/nonexistent-home");
  env.set("ORVIK_HOME", "");
  EXPECT_EQ(config::home::home_base_for_init(), "/nonexistent-home/.orvik");
  EXPECT_EQ(config::home::home_base_live(), std::nullopt);
  env.set("ORVIK_HOME", "/missing-dir");
  EXPECT_EQ(config::home::home_base_live(), "/missing-dir");
  env.set("HOME", nullptr);
  env.set("ORVIK_HOME", nullptr);
  EXPECT_EQ(config::home::home_base_for_init(), std::nullopt);
  env.set("ORVIK_SECRETS_CONFIG", "rel/secrets.json");
  EXPECT_EQ(config::secrets::config_path(), "rel/secrets.json");
  env.set("ORVIK_SECRETS_CONFIG", "");
  EXPECT_EQ(config::secrets::config_path(), std::nullopt);
}

// The env_file string is trimmed of surrounding spaces, and only a leading "~/" is expanded from
// HOME; "~x" and relative paths stay as written, and a blank string, a non-string, a non-object or
// text that is not JSON give nothing. Without HOME, "~/" stays literal.
TEST(Secrets, ParseSecretsFile) {
  ScopedEnv env;
  env.set("HOME", "/h");
  using config::secrets::parse;
  EXPECT_EQ(parse(R"({"env_file":"~/x.env"})"), "/h/x.env");
  EXPECT_EQ(parse(R"({"env_file":" /abs/y.env "})"), "/abs/y.env");
  EXPECT_EQ(parse(R"({"env_file":"rel.env"})"), "rel.env");
  EXPECT_EQ(parse(R"({"env_file":"~x"})"), "~x");
  EXPECT_EQ(parse(R"({"env_file":"  "})"), std::nullopt);
  EXPECT_EQ(parse(R"({"env_file":5})"), std::nullopt);
  EXPECT_EQ(parse(R"(["env_file"])"), std::nullopt);
  EXPECT_EQ(parse("not json"), std::nullopt);
  env.set("HOME", nullptr);
  EXPECT_EQ(parse(R"({"env_file":"~/x.env"})"), "~/x.env");
}

TEST(Secrets, EnvFileSyntax) {
  // The lines cover the rules: an optional "export" prefix with any spacing, blank and "#" lines
  // skipped, a split at the first "=", quotes and a leading value space kept, trailing spaces and
  // CR dropped, and names with "-" or a space, empty names, a bare "export" and lines without "="
  // skipped. Duplicates stay, in file order, and a last line without a newline is still read.
  const EnvPairs got = parse_env_file(
      "export A=b\n"
      "  \n"
      "# a comment\n"
      "B=b=c\n"
      "C = b\n"
      "D=\"q\"\n"
      "E=\n"
      "1X=a\n"
      "_=a\n"
      "MY-KEY=a\n"
      "MY KEY=a\n"
      "=a\n"
      "export\n"
      "no equals\n"
      "A=second\r\n"
      "exportF=1\n"
      "  export   G=g  \r\n"
      "H=last");
  const EnvPairs want = {{"A", "b"},       {"B", "b=c"}, {"C", " b"},  {"D", "\"q\""},
                         {"E", ""},        {"1X", "a"},  {"_", "a"},   {"A", "second"},
                         {"exportF", "1"}, {"G", "g"},   {"H", "last"}};
  EXPECT_EQ(got, want);
  // CRLF line ends parse exactly like LF ones.
  EXPECT_EQ(parse_env_file("K=v\r\nL=w\r\n"), parse_env_file("K=v\nL=w\n"));
}

// Copies environ in its current order, so a comparison catches both new entries and their
// positions.
std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

TEST(Secrets, EnvFileAddsWhatTheEnvironmentLacksFirstAssignmentWinning) {
  ScopedEnv env;
  env.set("NIMBRA_T_SET", "");  // exported empty: still set
  for (const char* name : {"NIMBRA_T_A", "NIMBRA_T_NUL", "NIMBRA_T_EMPTY", "NIMBRA_T_LAST"})
    env.set(name, nullptr);
  const std::vector<std::string> before = environment_entries();
  // A value with an embedded NUL is not added; the later pair for the same name then counts as
  // that name's first assignment, as "after the NUL" shows.
  const std::string with_nul("a\0b", 3);
  const EnvViews pairs = {
      {"NIMBRA_T_A", "first"},   {"NIMBRA_T_SET", "from file"},     {"NIMBRA_T_NUL", with_nul},
      {"NIMBRA_T_A", "second"},  {"NIMBRA_T_NUL", "after the NUL"}, {"NIMBRA_T_EMPTY", ""},
      {"NIMBRA_T_SET", "again"}, {"NIMBRA_T_A", "third"},           {"NIMBRA_T_LAST", "=x= y "},
  };
  // For each name only the first pair is applied, and NIMBRA_T_SET keeps its exported empty value.
  config::secrets::add_missing_to_environment(pairs);
  // What was there stays, in place; the new names follow in file order.
  std::vector<std::string> want = before;
  // The value "=x= y " is kept byte for byte, so its entry shows two "=" in a row.
  for (const char* added : {"NIMBRA_T_A=first", "NIMBRA_T_NUL=after the NUL",
                            "NIMBRA_T_EMPTY=", "NIMBRA_T_LAST==x= y "})
    want.emplace_back(added);
  EXPECT_EQ(environment_entries(), want);
  EXPECT_STREQ(std::getenv("NIMBRA_T_A"), "first");
  EXPECT_STREQ(std::getenv("NIMBRA_T_SET"), "");
  EXPECT_STREQ(std::getenv("NIMBRA_T_LAST"), "=x= y ");

  // The environment stays an ordinary one: set, replaced and removed later.
  config::secrets::add_missing_to_environment({{"NIMBRA_T_A", "ignored"}});
  // A second call adds nothing, since NIMBRA_T_A is now set.
  EXPECT_EQ(environment_entries(), want);
  env.set("NIMBRA_T_A", "changed");
  EXPECT_STREQ(std::getenv("NIMBRA_T_A"), "changed");
  env.set("NIMBRA_T_EMPTY", nullptr);
  EXPECT_EQ(std::getenv("NIMBRA_T_EMPTY"), nullptr);
  EXPECT_STREQ(std::getenv("NIMBRA_T_NUL"), "after the NUL");
}

}  // namespace
