// `accounts`: key provenance per host from every source, the accounts-file
// report, the example, and the loud failure of a malformed accounts file.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace bb {
namespace {

// The exact text that --example must print. It binds the intl host to a variable and a secret
// name, and the token-plan host to another variable. It is later written as the accounts file
// itself.
const std::string EXAMPLE =
    "{\n"
    "  \"default\": \"my-account\",\n"
    "  \"accounts\": [\n"
    "    {\n"
    "      \"name\": \"my-account\",\n"
    "      \"keys\": [\n"
    "        { \"host\": \"intl\",\n"
    "          \"env\": \"DASHSCOPE_API_KEY\",\n"
    "          \"secrets\": [\"DASHSCOPE_API_KEY\"] },\n"
    "        { \"host\": \"token-plan-ap-southeast-1\",\n"
    "          \"env\": \"MY_TOKEN_PLAN_KEY\",\n"
    "          \"secrets\": [] }\n"
    "      ]\n"
    "    }\n"
    "  ]\n"
    "}\n";

// One of these two lines follows the config line. An accounts file whose account list is empty
// still counts as absent.
const std::string ABSENT = "        accounts file absent — env or secrets alone are enough\n";
const std::string PRESENT = "        accounts file present (enrichment)\n";
// The line for a host without a key names the variable to set and the kind of key that host takes.
const std::string NO_INTL =
    "host    intl                         no key — set DASHSCOPE_API_KEY or bind one "
    "(pay-as-you-go key (sk-…))\n";
const std::string NO_ASIA =
    "host    asia                         no key — set DASHSCOPE_API_KEY or bind one (token-plan "
    "key (sk-sp-…))\n";

// The source reads env:NAME, secrets:NAME or accounts:ACCOUNT/env:NAME. The length is that of the
// key after the blanks around it are trimmed.
std::string intl_line(const std::string& source, int length) {
  return "host    intl                         key present (from " + source + ", " +
         std::to_string(length) + " chars) — pay-as-you-go key (sk-…)\n";
}
std::string asia_line(const std::string& source, int length) {
  return "host    asia                         key present (from " + source + ", " +
         std::to_string(length) + " chars) — token-plan key (sk-sp-…)\n";
}

// An empty source stands for no key, giving key_present false and key_source null. key_length is
// written as given, which is 0 in every such call here.
std::string host_json(const char* host, const char* base_url, const char* scope,
                      const std::string& source, int length) {
  const std::string present = source.empty() ? "false" : "true";
  const std::string src = source.empty() ? "null" : "\"" + source + "\"";
  return std::string("{\"host\":\"") + host + "\",\"base_url\":\"" + base_url +
         "\",\"key_scope\":\"" + scope + "\",\"key_present\":" + present +
         ",\"key_source\":" + src + ",\"key_length\":" + std::to_string(length) + "}";
}

// config is already JSON text, either a quoted path or null. The hosts come in the fixed order
// intl then asia, and the report ends with one newline.
std::string json(const std::string& config, bool present, const std::string& intl_source,
                 int intl_length, const std::string& asia_source, int asia_length) {
  return "{\"config\":" + config + ",\"accounts_present\":" + (present ? "true" : "false") +
         ",\"hosts\":[" +
         host_json("intl", "https://dashscope-intl.aliyuncs.com", "pay-as-you-go key (sk-…)",
                   intl_source, intl_length) +
         "," +
         host_json("asia", "https://token-plan.ap-southeast-1.maas.aliyuncs.com",
                   "token-plan key (sk-sp-…)", asia_source, asia_length) +
         "]}\n";
}

// Runs text and JSON reports; both must succeed, never show `key` and
// leave standard error empty.
struct Reports {
  std::string text;
  std::string json;
};
Reports reports(const Sandbox& sb, const std::vector<std::string>& keys) {
  const Result text = sb.run({"accounts"});
  const Result js = sb.run({"accounts", "--json"});
  // Both runs are checked the same way. The expectations are non-fatal, so both outputs are still
  // returned for the caller to compare.
  for (const Result* r : {&text, &js}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    for (const auto& key : keys) {
      EXPECT_EQ(r->out.find(key), std::string::npos) << "the key was shown";
      EXPECT_EQ(r->err.find(key), std::string::npos) << "the key was shown";
    }
  }
  return {text.out, js.out};
}

// The accounts file under the home folder. It is the config line shown when neither ORVIK_HOME nor
// a secrets file under ~/.orvik moves it.
std::string claude_path(const Sandbox& sb) {
  return (sb.home() / ".claude/config/alicloud-accounts.json").string();
}

TEST(Accounts, ExamplePrintsTheExampleAndReadsNothing) {
  Sandbox sb;
  // Unparseable on purpose: --example must print without reading this file.
  sb.write(".claude/config/alicloud-accounts.json", "{ not json");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"accounts", "--example"},
                                               {"accounts", "--json", "--example"},
                                               {"accounts", "x", "--example", "y"}}) {
    // The three argument lists have sizes 2, 3 and 4, so the size tells a failing case apart.
    // Neither --json nor the extra words change the printed example.
    SCOPED_TRACE(args.size());
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, EXAMPLE);
    EXPECT_EQ(r.err, "");
  }
  // The example is a file the reader accepts.
  sb.write(".claude/config/alicloud-accounts.json", EXAMPLE);
  // The example is read back without an error.
  const Result parsed = sb.run({"accounts"});
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.err, "");
}

// Having no key from any source still exits 0; both hosts simply report no key.
TEST(Accounts, NoKeyAtAllIsNotAFailure) {
  Sandbox sb;
  const Reports r = reports(sb, {});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + ABSENT + NO_INTL + NO_ASIA);
  EXPECT_EQ(r.json, json("\"" + claude_path(sb) + "\"", false, "", 0, "", 0));
}

TEST(Accounts, OnlyTheEnvironmentVariable) {
  Sandbox sb;
  const std::string key = "sk-0123456789abcdef0123456789abcdef";  // 35 characters
  // The blanks around the value are trimmed, so the 35-character key is counted rather than the 38
  // characters that were set.
  sb.env["DASHSCOPE_API_KEY"] = "  " + key + "\n";
  const Reports r = reports(sb, {key});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + ABSENT +
                        intl_line("env:DASHSCOPE_API_KEY", 35) + NO_ASIA);
  EXPECT_EQ(r.json, json("\"" + claude_path(sb) + "\"", false, "env:DASHSCOPE_API_KEY", 35, "", 0));
}

TEST(Accounts, KeyFromTheEnvFile) {
  Sandbox sb;
  // The secrets file lives in ~/.orvik, which then is the fleet home too.
  sb.write(".orvik/config/secrets.json", R"({"env_file": "~/keys.env"})");
  // A comment line and an export prefix are both accepted. The key counts 16 characters and is
  // still reported as coming from the variable.
  sb.write("keys.env", "# keys\nexport DASHSCOPE_API_KEY=sk-from-env-file\n");
  const std::string path = (sb.home() / ".orvik/config/alicloud-accounts.json").string();
  const Reports r = reports(sb, {"sk-from-env-file"});
  EXPECT_EQ(r.text,
            "config  " + path + "\n" + ABSENT + intl_line("env:DASHSCOPE_API_KEY", 16) + NO_ASIA);
}

TEST(Accounts, KeyFromTheSecretsCommandCountedInCharacters) {
  Sandbox sb;
  // The fake command answers only "get DASHSCOPE_API_KEY". Its stderr line must not reach the
  // report's stderr, and the two leading blanks are trimmed. The key counts 10 characters, not its
  // UTF-8 bytes.
  sb.env["DASHSCOPE_API_KEY"] = "   ";  // blank: the secrets command is asked next
  sb.install_secrets(
      "[ \"$1\" = get ] || exit 3\n"
      "[ \"$2\" = DASHSCOPE_API_KEY ] || exit 1\n"
      "echo 'failing loudly' >&2\n"
      "printf '  sk-ключ-密钥\\n'");
  const Reports r = reports(sb, {"sk-ключ-密钥"});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + ABSENT +
                        intl_line("secrets:DASHSCOPE_API_KEY", 10) + NO_ASIA);
  EXPECT_EQ(r.json,
            json("\"" + claude_path(sb) + "\"", false, "secrets:DASHSCOPE_API_KEY", 10, "", 0));
}

TEST(Accounts, AsiaKeyBoundInTheAccountsFile) {
  Sandbox sb;
  sb.write(".claude/config/alicloud-accounts.json", EXAMPLE);
  // The intl binding's variable is unset and no secrets command is installed, so only the asia
  // host finds a key; sk-sp-token is 11 characters.
  sb.env["MY_TOKEN_PLAN_KEY"] = "sk-sp-token";
  const Reports r = reports(sb, {"sk-sp-token"});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + PRESENT + NO_INTL +
                        asia_line("accounts:my-account/env:MY_TOKEN_PLAN_KEY", 11));
  EXPECT_EQ(r.json, json("\"" + claude_path(sb) + "\"", true, "", 0,
                         "accounts:my-account/env:MY_TOKEN_PLAN_KEY", 11));
}

TEST(Accounts, BothHostsThroughBindingsAndSecrets) {
  Sandbox sb;
  // This is the array form: an account is [name, keys], and a key is [host, env] or [host, null,
  // secrets]. The secrets are asked in order.
  sb.write(".claude/config/alicloud-accounts.json", R"({"accounts": [
      ["work", [["intl", "WORK_KEY"], ["token-plan-ap-southeast-1", null, ["TP1", "TP2"]]]]]})");
  // The fake command exits 1 without output for TP1, so the asia source names TP2, the secret that
  // answered.
  sb.install_secrets("[ \"$2\" = TP2 ] && echo sk-sp-2");
  sb.env["WORK_KEY"] = "sk-work";
  const Reports r = reports(sb, {"sk-work", "sk-sp-2"});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + PRESENT +
                        intl_line("accounts:work/env:WORK_KEY", 7) +
                        asia_line("accounts:work/secrets:TP2", 7));
}

TEST(Accounts, EmptyAccountListCountsAsAbsent) {
  Sandbox sb;
  // An empty account list and an unknown member are both accepted.
  sb.write(".claude/config/alicloud-accounts.json", R"({"accounts": [], "other": 1})");
  const Reports r = reports(sb, {});
  EXPECT_EQ(r.text, "config  " + claude_path(sb) + "\n" + ABSENT + NO_INTL + NO_ASIA);
}

TEST(Accounts, MalformedAccountsFileFailsEvenWithTheVariable) {
  Sandbox sb;
  sb.env["DASHSCOPE_API_KEY"] = "sk-1";
  const auto path = sb.write(".claude/config/alicloud-accounts.json",
                             "{\n  \"accounts\": [\n    {\"name\": 5}\n  ]\n}\n");
  // Status 1 with nothing on standard output, whether the flag is known or not, and even though
  // the variable alone would supply a key. The message names the file and the line and column of
  // the fault.
  for (const char* flag : {"--json", "--other"}) {
    SCOPED_TRACE(flag);
    const Result r = sb.run({"accounts", flag});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvik-nimbra: " + path.string() +
                         " does not parse (invalid type: integer `5`, expected a string at line 3 "
                         "column 14)\n");
  }
  // An empty array where an account is expected fails the same way.
  sb.write(".claude/config/alicloud-accounts.json", "{\"accounts\": [[]]}");
  EXPECT_EQ(sb.run({"accounts"}).err,
            "orvik-nimbra: " + path.string() +
                " does not parse (invalid length 0, expected struct Account with 2 elements at "
                "line 1 column 16)\n");
}

TEST(Accounts, NoHomeAtAll) {
  Sandbox sb;
  sb.env.erase("HOME");
  sb.env["DASHSCOPE_API_KEY"] = "sk-1";
  const Reports r = reports(sb, {"sk-1"});
  // Without HOME, the config line ends right after its label and the JSON config is null. The
  // variable still supplies the key.
  EXPECT_EQ(r.text, "config  \n" + ABSENT + intl_line("env:DASHSCOPE_API_KEY", 4) + NO_ASIA);
  EXPECT_EQ(r.json, json("null", false, "env:DASHSCOPE_API_KEY", 4, "", 0));
}

TEST(Accounts, OrvikHomeWinsAndAPathThatIsNotUtf8IsShownReplaced) {
  Sandbox sb;
  const std::string dir = (sb.root() / "fleet-caf").string();
  // The fleet home set by ORVIK_HOME takes precedence over HOME. It ends in the single byte 0xE9,
  // which is not valid UTF-8 on its own.
  sb.env["ORVIK_HOME"] = dir + "\xe9";
  sb.write(dir + "\xe9" + "/config/alicloud-accounts.json",
           R"({"accounts": [{"name": "a", "keys": [{"host": "intl", "env": "K"}]}]})");
  sb.env["K"] = "sk-k";
  // Both reports show that byte as the replacement character U+FFFD.
  const std::string shown = dir + "\xEF\xBF\xBD/config/alicloud-accounts.json";
  const Reports r = reports(sb, {"sk-k"});
  EXPECT_EQ(r.text,
            "config  " + shown + "\n" + PRESENT + intl_line("accounts:a/env:K", 4) + NO_ASIA);
  EXPECT_EQ(r.json, json("\"" + shown + "\"", true, "accounts:a/env:K", 4, "", 0));
}

}  // namespace
}  // namespace bb
