// Key resolution with injected environment and secret lookups, the fleet
// home, the choice of a binding, pick's messages, and the secrets command.
#include "nimbra/resolve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "credential.hpp"
#include "scoped_env.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using resolve::Credential;
using resolve::HostKind;

// A scratch directory, removed at the end.
class TempDir {
 public:
  // `mkdtemp` fills in the trailing X characters of the buffer in place and creates the directory,
  // so the template must be a writable string; its returned name becomes the path.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbra-resolve-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The `error_code` overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Parent directories are created first, so a nested name such as "config/alicloud-accounts.json"
  // works in an empty directory; binary mode writes the bytes unchanged, including the invalid
  // UTF-8 in the accounts test.
  fs::path write(const fs::path& relative, const std::string& content) const {
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // The file gets a `/bin/sh` first line and owner-only read, write and execute permissions so it
  // can be run directly; writing the same name again replaces the earlier script, which the
  // secrets loops rely on.
  fs::path script(const std::string& name, const std::string& body) const {
    fs::path file = write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

 private:
  fs::path path_;
};

// An environment and a secrets command made of maps; every secret lookup is
// recorded.
struct World {
  // Names seen by `env_fn`; a present but blank value is returned as is, leaving trimming to the
  // resolver.
  std::map<std::string, std::string> env;
  // Names the secret lookup can answer; any other name yields nothing.
  std::map<std::string, std::string> secrets;
  // Every name passed to the secret lookup, in call order and including misses, so tests can prove
  // which lookups happened and which were skipped.
  std::vector<std::string> asked;

  // The callable captures `this`, so the `World` must outlive every use of it.
  resolve::EnvLookup env_fn() {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  // The name is recorded before the lookup, so a miss is recorded too.
  resolve::SecretLookup secret_fn() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto it = secrets.find(std::string(name));
      if (it == secrets.end()) return std::nullopt;
      return it->second;
    };
  }
  // The default "{}" is a configuration with no accounts, leaving only the built-in environment
  // and secret names.
  std::vector<Credential> resolve(const char* accounts_json = "{}") {
    const auto config = resolve::parse_accounts(accounts_json);
    EXPECT_TRUE(config.has_value());
    return resolve::resolve_from(*config, env_fn(), secret_fn());
  }
};

// One "host=key@source;" entry per credential in returned order, so comparing summaries also
// checks order; an empty list gives "".
std::string summary(const std::vector<Credential>& credentials) {
  std::string s;
  for (const auto& c : credentials)
    s += std::string(c.host->name) + "=" + c.key + "@" + c.source + ";";
  return s;
}

// The variable is read first and its value trimmed; a blank or empty value counts as unset, and
// then the secret names are asked in order until one gives a non-blank value. When the variable
// wins, no secret is asked at all.
TEST(ResolveBinding, TrimsAndFallsThroughInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;
    const char* expected;  // key@source, or "" for nothing
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"variable with blanks and a line feed", {{"V", "  sk-1 \n"}}, {}, "sk-1@env:V", {}},
      {"blank variable counts as unset",
       {{"V", " \t\n"}},
       {{"S1", "sk-2"}},
       "sk-2@secrets:S1",
       {"S1"}},
      {"empty variable counts as unset", {{"V", ""}}, {}, "", {"S1", "S2"}},
      {"blank secret goes on to the next",
       {},
       {{"S1", "\n"}, {"S2", " sk-3\n"}},
       "sk-3@secrets:S2",
       {"S1", "S2"}},
      {"unicode white space is trimmed", {{"V", "\u00a0sk-4\u2003"}}, {}, "sk-4@env:V", {}},
  };
  // `SCOPED_TRACE` attaches the case name to any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields in order: environment, secrets, and an empty record of asked names.
    World w{c.env, c.secrets, {}};
    const std::vector<std::string> names = {"S1", "S2"};
    const auto found = resolve::resolve_binding("V", names, w.env_fn(), w.secret_fn());
    // An empty result is shown as "" so it compares against the cases that expect nothing.
    EXPECT_EQ(found ? found->key + "@" + found->source : "", c.expected);
    EXPECT_EQ(w.asked, c.asked);
  }
  World w;
  // With no variable name and no secret names there is nothing to look up, so the result is empty.
  EXPECT_FALSE(resolve::resolve_binding(std::nullopt, {}, w.env_fn(), w.secret_fn()));
}

// The built-in `DASHSCOPE_API_KEY` is tried as a variable, then as a secret of the same name, and
// only then through the account's binding, whose source is prefixed with "accounts:<account>/".
TEST(ResolveAll, IntlFromTheEnvironmentThenSecretsThenAccounts) {
  const char* accounts = R"({"accounts": [{"name": "acc", "keys": [
      {"host": "intl", "env": "MY_INTL", "secrets": ["INTL_SECRET"]}]}]})";
  {
    // `MY_INTL` is set but never used, because the built-in variable already gives a key; the
    // empty record of asked names shows the secret lookup was skipped as well.
    World w{{{"DASHSCOPE_API_KEY", " sk-env\n"}, {"MY_INTL", "sk-other"}}, {}, {}};
    EXPECT_EQ(summary(w.resolve(accounts)), "intl=sk-env@env:DASHSCOPE_API_KEY;");
    EXPECT_TRUE(w.asked.empty());
  }
  {
    // The variable holds only blanks, so it counts as unset and the secret of the same name
    // answers.
    World w{{{"DASHSCOPE_API_KEY", "  "}}, {{"DASHSCOPE_API_KEY", "sk-secret"}}, {}};
    EXPECT_EQ(summary(w.resolve(accounts)), "intl=sk-secret@secrets:DASHSCOPE_API_KEY;");
  }
  {
    World w{{}, {{"INTL_SECRET", "sk-acc"}}, {}};
    EXPECT_EQ(summary(w.resolve(accounts)), "intl=sk-acc@accounts:acc/secrets:INTL_SECRET;");
    // The recorded order shows the built-in secret name is asked before the binding's own secret.
    EXPECT_EQ(w.asked, (std::vector<std::string>{"DASHSCOPE_API_KEY", "INTL_SECRET"}));
  }
  {
    World w;
    EXPECT_EQ(summary(w.resolve()), "");
    // With no accounts, the built-in secret is the only lookup made.
    EXPECT_EQ(w.asked, std::vector<std::string>{"DASHSCOPE_API_KEY"});
  }
}

// An Asia key comes only from an account binding labelled "token-plan-ap-southeast-1"; when both
// hosts resolve, the Intl credential is listed first.
TEST(ResolveAll, AsiaOnlyThroughABindingAndIntlFirst) {
  const char* accounts = R"({"accounts": [{"name": "my-account", "keys": [
      {"host": "token-plan-ap-southeast-1", "env": "MY_TOKEN_PLAN_KEY"}]}]})";
  World asia_only{{{"MY_TOKEN_PLAN_KEY", "sk-sp-1"}}, {}, {}};
  const auto only = asia_only.resolve(accounts);
  EXPECT_EQ(summary(only), "asia=sk-sp-1@accounts:my-account/env:MY_TOKEN_PLAN_KEY;");
  ASSERT_EQ(only.size(), 1u);
  // Pointer comparison: the credential refers to the very host record that `host_of` returns.
  EXPECT_EQ(only[0].host, &resolve::host_of(HostKind::Asia));

  World both{{{"MY_TOKEN_PLAN_KEY", "sk-sp-1"}, {"DASHSCOPE_API_KEY", "sk-1"}}, {}, {}};
  EXPECT_EQ(
      summary(both.resolve(accounts)),
      "intl=sk-1@env:DASHSCOPE_API_KEY;asia=sk-sp-1@accounts:my-account/env:MY_TOKEN_PLAN_KEY;");

  // Without a binding a token-plan key has nowhere to come from.
  World none{{{"MY_TOKEN_PLAN_KEY", "sk-sp-1"}}, {}, {}};
  // The variable named in the binding is set, but with no accounts nothing points to it, so no key
  // is found.
  EXPECT_EQ(summary(none.resolve()), "");
}

// In account "b", the "dashscope-intl" entry is an alias and does not bind, so the plain "intl"
// entry is chosen; it has no variable and no secrets, and the lookup stops there instead of going
// on to account "a".
TEST(ResolveAll, OnlyTheFirstMatchingBindingIsTried) {
  // The default account's empty binding wins and yields nothing; the later
  // bindings are never consulted.
  const char* accounts = R"({"default": "b", "accounts": [
      {"name": "a", "keys": [{"host": "intl", "env": "A_KEY"}]},
      {"name": "b", "keys": [{"host": "dashscope-intl", "env": "A_KEY"}, {"host": "intl"}]}]})";
  World w{{{"A_KEY", "sk-a"}}, {}, {}};
  EXPECT_EQ(summary(w.resolve(accounts)), "");
  // Only the built-in secret is asked; the chosen binding gives nothing to ask.
  EXPECT_EQ(w.asked, std::vector<std::string>{"DASHSCOPE_API_KEY"});
}

// The default account is tried first, but only if it has a key for the host; otherwise accounts
// are tried in file order. Only the first account of each name is looked at, the default must
// equal a name exactly, and only the exact labels "intl" and "token-plan-ap-southeast-1" bind.
TEST(AccountBinding, DefaultFirstThenFileOrderFirstOfEachName) {
  struct Case {
    const char* name;
    const char* json;
    HostKind kind;
    const char* expected;  // account/env of the chosen binding, "" for none
  };
  const Case cases[] = {
      {"file order", R"({"accounts": [{"name": "a", "keys": [{"host": "intl", "env": "A"}]},
         {"name": "b", "keys": [{"host": "intl", "env": "B"}]}]})",
       HostKind::Intl, "a/A"},
      {"default names the second", R"({"default": "b", "accounts": [
         {"name": "a", "keys": [{"host": "intl", "env": "A"}]},
         {"name": "b", "keys": [{"host": "intl", "env": "B"}]}]})",
       HostKind::Intl, "b/B"},
      {"default is case-sensitive", R"({"default": "B", "accounts": [
         {"name": "a", "keys": [{"host": "intl", "env": "A"}]},
         {"name": "B2", "keys": [{"host": "intl", "env": "B"}]}]})",
       HostKind::Intl, "a/A"},
      {"default without the host falls back to file order", R"({"default": "b", "accounts": [
         {"name": "a", "keys": [{"host": "intl", "env": "A"}]}, {"name": "b"}]})",
       HostKind::Intl, "a/A"},
      {"second account of the same name is never considered", R"({"accounts": [
         {"name": "a", "keys": []}, {"name": "a", "keys": [{"host": "intl", "env": "A2"}]}]})",
       HostKind::Intl, ""},
      {"default picks the first of its name", R"({"default": "a", "accounts": [
         {"name": "x", "keys": [{"host": "intl", "env": "X"}]},
         {"name": "a", "keys": [{"host": "intl", "env": "A1"}]},
         {"name": "a", "keys": [{"host": "intl", "env": "A2"}]}]})",
       HostKind::Intl, "a/A1"},
      {"aliases do not bind", R"({"accounts": [{"name": "a", "keys": [
         {"host": "dashscope-intl", "env": "X"}, {"host": "asia", "env": "Y"},
         {"host": "token-plan", "env": "Z"}, {"host": "INTL", "env": "W"}]}]})",
       HostKind::Intl, ""},
      {"asia label", R"({"accounts": [{"name": "a", "keys": [{"host": "asia", "env": "Y"},
         {"host": "token-plan-ap-southeast-1", "env": "T"}]}]})",
       HostKind::Asia, "a/T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = resolve::parse_accounts(c.json);
    // The parse error is streamed into the failure message, which helps when a case's JSON is
    // mistyped.
    ASSERT_TRUE(config.has_value()) << config.error();
    const auto chosen = resolve::account_binding(*config, c.kind);
    // `first` is the chosen account and `second` its key entry; "-" stands for an entry that names
    // no variable.
    EXPECT_EQ(chosen ? chosen->first->name + "/" + chosen->second->env.value_or("-") : "",
              c.expected);
  }
}

// Fields in order: key, source, and a pointer to the host record for the given kind; the source is
// fixed because these tests only look at keys and messages.
Credential credential(HostKind kind, const char* key) {
  return {key, "env:X", &resolve::host_of(kind)};
}

// With no host the first credential is taken; "intl" and "dashscope-intl" select the Intl
// credential, while "asia", "token-plan" and "token-plan-ap-southeast-1" select the Asia one.
TEST(Pick, PrefersTheFirstAndHonoursHostNames) {
  const auto both = [] {
    return std::vector<Credential>{credential(HostKind::Intl, "i"),
                                   credential(HostKind::Asia, "a")};
  };
  struct Case {
    std::optional<std::string> host;
    const char* key;
  };
  const Case cases[] = {{std::nullopt, "i"},     {"intl", "i"},
                        {"dashscope-intl", "i"}, {"asia", "a"},
                        {"token-plan", "a"},     {"token-plan-ap-southeast-1", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    const auto picked = resolve::pick(both(), c.host);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(picked->key, c.key);
  }
  // With no host and only an Asia credential, that credential is returned, so no host is needed
  // just because Intl is absent.
  const auto asia_only = resolve::pick({credential(HostKind::Asia, "a")}, std::nullopt);
  ASSERT_TRUE(asia_only.has_value());
  EXPECT_EQ(asia_only->key, "a");
}

// `ORVIK_HOME` is set so the accounts path in the messages becomes
// "/fleet/config/alicloud-accounts.json".
TEST(Pick, Messages) {
  ScopedEnv env;
  env.set("ORVIK_HOME", "/fleet").set("HOME", "/home/u");
  EXPECT_EQ(resolve::pick({}, std::nullopt).error(),
            "no DashScope key found — set DASHSCOPE_API_KEY (nothing else is required), or see "
            "`orvik nimbra accounts --example`");
  // Host names match exactly: a different case, a leading blank or an empty name is an unknown
  // host, and the message lists both accepted names with their domains.
  for (const char* name : {"Asia", " intl", "INTL", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve::pick({credential(HostKind::Intl, "i")}, name).error(),
              "unknown host \"" + std::string(name) +
                  "\" — expected one of: intl (dashscope-intl.aliyuncs.com), asia "
                  "(token-plan.ap-southeast-1.maas.aliyuncs.com)");
  }
  // The host name is escaped inside the message, with a quote shown as \" and a line feed as \n;
  // an unknown host is reported even when there are no credentials.
  EXPECT_TRUE(resolve::pick({}, "a\"b\n").error().starts_with("unknown host \"a\\\"b\\n\" — "));
  // A missing Intl key points to `DASHSCOPE_API_KEY` or a binding; a missing Asia key points only
  // to a binding, since no built-in variable serves that host.
  EXPECT_EQ(resolve::pick({credential(HostKind::Asia, "a")}, "intl").error(),
            "no resolvable key for host intl (https://dashscope-intl.aliyuncs.com) — set "
            "DASHSCOPE_API_KEY or bind one in /fleet/config/alicloud-accounts.json");
  EXPECT_EQ(resolve::pick({credential(HostKind::Intl, "i")}, "token-plan").error(),
            "no resolvable key for host asia (https://token-plan.ap-southeast-1.maas.aliyuncs.com) "
            "— the token-plan key (sk-sp-…) binds via /fleet/config/alicloud-accounts.json (keys[] "
            "host \"token-plan-ap-southeast-1\") or the env name declared in that binding");
  // With no fleet home, the messages show the placeholder "<fleet home>" instead of a path.
  env.set("ORVIK_HOME", nullptr).set("HOME", nullptr);
  EXPECT_EQ(resolve::pick({}, "asia").error(),
            "no resolvable key for host asia (https://token-plan.ap-southeast-1.maas.aliyuncs.com) "
            "— the token-plan key (sk-sp-…) binds via <fleet home>/config/alicloud-accounts.json "
            "(keys[] host \"token-plan-ap-southeast-1\") or the env name declared in that binding");
}

// A non-empty `ORVIK_HOME` is used as is, even when the directory does not exist, and an empty one
// counts as unset. Otherwise `HOME/.orvik` is used if it exists, else `HOME/.claude` even though
// it does not exist; with neither variable there is no fleet home and no accounts path.
TEST(FleetHome, LiveHomeBaseElseClaudeElseNone) {
  TempDir dir;
  const std::string home = dir.path().string();
  ScopedEnv env;
  env.set("HOME", home.c_str()).set("ORVIK_HOME", "/explicit/missing");
  EXPECT_EQ(resolve::accounts_config_path(), "/explicit/missing/config/alicloud-accounts.json");
  env.set("ORVIK_HOME", "");
  EXPECT_EQ(resolve::fleet_home(), dir.path() / ".claude");
  fs::create_directory(dir.path() / ".orvik");
  EXPECT_EQ(resolve::fleet_home(), dir.path() / ".orvik");
  env.set("HOME", nullptr);
  EXPECT_EQ(resolve::fleet_home(), std::nullopt);
  EXPECT_EQ(resolve::accounts_config_path(), std::nullopt);
  env.set("ORVIK_HOME", "/only-orvik");
  EXPECT_EQ(resolve::fleet_home(), "/only-orvik");
}

// A missing file, one that is not valid UTF-8 and one that cannot be read all load as an empty
// configuration; only JSON that fails to parse is an error. Each call reads the file again, which
// is why the results follow the rewrites.
TEST(LoadAccounts, MissingUnreadableOrNotUtf8IsEmptyMalformedIsLoud) {
  TempDir dir;
  ScopedEnv env;
  env.set("ORVIK_HOME", dir.path().c_str());
  const fs::path file = dir.path() / "config/alicloud-accounts.json";
  auto load = [] { return resolve::load_accounts(); };
  ASSERT_TRUE(load().has_value());
  EXPECT_TRUE(load()->accounts.empty());
  // The lone byte 0xE9 is not a valid UTF-8 sequence.
  dir.write("config/alicloud-accounts.json", "{\"accounts\": [{\"name\": \"caf\xe9\"}]}");
  ASSERT_TRUE(load().has_value());
  EXPECT_TRUE(load()->accounts.empty());
  dir.write("config/alicloud-accounts.json", "{\"accounts\": [{\"name\": \"a\"}]}");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(load()->accounts.size(), 1u);
  dir.write("config/alicloud-accounts.json", "{\"accounts\": [{}]}");
  // The error names the file and the parser's position: an account object without `name` fails at
  // column 16.
  EXPECT_EQ(load().error(),
            file.string() + " does not parse (missing field `name` at line 1 column 16)");
  // Permission bits do not stop root from reading the file, so the unreadable case runs only for
  // other users.
  if (::geteuid() != 0) {  // root reads anything
    fs::permissions(file, fs::perms::none);
    ASSERT_TRUE(load().has_value());
    EXPECT_TRUE(load()->accounts.empty());
  }
}

// `HOME` points at an empty directory and `ORVIK_HOME` is unset, so only the `DASHSCOPE_API_KEY`
// variable can supply a key.
TEST(PickCredential, HostFlagFollowsTheValueFlagRule) {
  TempDir dir;  // no secrets command, no accounts file
  ScopedEnv env;
  env.set("HOME", dir.path().c_str()).set("ORVIK_HOME", nullptr).set("DASHSCOPE_API_KEY", "sk-1");
  // `--host` at the end or followed by another flag takes no value, so each of these picks the
  // default Intl key.
  const std::vector<std::vector<std::string>> no_host = {
      {"p", "--host"}, {"p", "--host", "--json"}, {"p", "--json"}};
  for (const auto& args : no_host) {
    SCOPED_TRACE(args.back());
    const auto picked = pick_credential(args);
    ASSERT_TRUE(picked.has_value()) << picked.error().message;
    EXPECT_EQ(picked->source, "env:DASHSCOPE_API_KEY");
  }
  // With `--host` given twice, the first value counts: "asia" is asked for and fails, because only
  // an Intl key exists.
  const std::vector<std::string> asia = {"--host", "asia", "--host", "intl"};
  const auto failed = pick_credential(asia);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CommandError::Kind::Runtime);
  EXPECT_TRUE(failed.error().message.starts_with("no resolvable key for host asia ("));
  // A lone "-" is not a flag, so it is taken as the host value and reported as unknown.
  const std::vector<std::string> dash = {"--host", "-"};
  EXPECT_TRUE(pick_credential(dash).error().message.starts_with("unknown host \"-\""));
}

// `run_secrets_command` calls the program with "get" and the name as two arguments, an empty
// standard input, standard error discarded and the environment inherited. A trimmed, non-empty
// output with exit status 0 is the key; any other status, a signal, blank output or output that is
// too large gives nothing.
TEST(SecretsCommand, ExitStatusAndOutputDecide) {
  TempDir dir;
  ScopedEnv env;
  env.set("NIMBRA_TEST_MARK", "from-env");
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"key with blanks", "printf '  sk-1 \\n'", "sk-1"},
      {"only a line feed", "echo", std::nullopt},
      {"key but status 1", "echo sk-1; exit 1", std::nullopt},
      {"killed by a signal", "echo sk-1; kill -9 $$", std::nullopt},
      {"arguments are get and the name", "echo \"$#:$1:$2\"", "2:get:MY NAME"},
      {"standard input is empty", "echo \"read-$(wc -c)\"", "read-0"},
      {"standard error is discarded", "echo noise >&2; echo sk-2", "sk-2"},
      {"environment is inherited", "echo \"$NIMBRA_TEST_MARK\"", "from-env"},
      {"invalid UTF-8 is replaced", "printf 'k\\377y'", "k\xEF\xBF\xBDy"},
      {"large output does not block", "head -c 300000 /dev/zero | tr '\\0' x; echo",
       std::string(300000, 'x')},
      {"too large output is not a secret", "head -c 2000000 /dev/zero | tr '\\0' x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same script file before running it.
    const fs::path program = dir.script("secrets", c.body);
    EXPECT_EQ(resolve::run_secrets_command(program.string(), "MY NAME", std::chrono::seconds(20)),
              c.expected);
  }
  // A program that does not exist also yields nothing, not an error.
  EXPECT_EQ(resolve::run_secrets_command((dir.path() / "missing").string(), "X",
                                         std::chrono::seconds(20)),
            std::nullopt);
}

TEST(SecretsCommand, AChildThatOutstaysTheLimitIsEndedAndKnowsNothing) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // `exec` makes the sleep replace the shell, so the recorded pid is the one that outstays the 300
  // ms limit.
  const fs::path program =
      dir.script("secrets", "echo $$ > '" + pid_file.string() + "'; echo sk-1; exec sleep 30");
  // The key was already printed, but a child ended by the limit gives nothing.
  EXPECT_EQ(resolve::run_secrets_command(program.string(), "X", std::chrono::milliseconds(300)),
            std::nullopt);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the pid exists; a zombie would still pass, so failure shows the
  // child was both killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not left running
}

// A command that leaves a background process holding its output (a helper
// it started, a daemon) has still answered once it exits: its output is
// used then, without waiting for the pipe to close.
TEST(SecretsCommand, ABackgroundProcessKeepingTheOutputOpenDoesNotHoldTheAnswer) {
  TempDir dir;
  const fs::path pids = dir.path() / "background";
  // The background sleep inherits the script's output and so keeps the pipe open after the script
  // exits; its pid is appended for cleanup.
  const std::string leave = "sleep 40 & echo $! >> '" + pids.string() + "'; ";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"key, then exit 0", "echo sk-bg; " + leave + "exit 0", "sk-bg"},
      {"key, then exit 1", "echo sk-bg; " + leave + "exit 1", std::nullopt},
      {"more than the pipe holds", "head -c 300000 /dev/zero | tr '\\0' x; " + leave,
       std::string(300000, 'x')},
      {"background started first", leave + "echo sk-late", "sk-late"},
  };
  // The exit status still decides, even after the key has been printed and the background process
  // keeps running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir.script("secrets", c.body);
    // With the old wait for end of file, each case would run into the limit
    // and lose the key.
    EXPECT_EQ(resolve::run_secrets_command(program.string(), "X", std::chrono::seconds(30)),
              c.expected);
  }
  std::ifstream in(pids);
  // Kills every recorded background sleep so none outlives the test; reading stops when no further
  // pid can be extracted.
  for (pid_t pid = 0; in >> pid;) ::kill(pid, SIGKILL);
}

// `secrets_cli` runs `$HOME/.local/bin/secrets`; the script prints its second argument, the name,
// so "N" comes back as "sk-N".
TEST(SecretsCommand, RunsUnderHomeOnlyWhenHomeIsSet) {
  TempDir dir;
  dir.script(".local/bin/secrets", "echo \"sk-$2\"");
  ScopedEnv env;
  env.set("HOME", dir.path().c_str());
  EXPECT_EQ(resolve::secrets_cli("N"), "sk-N");
  env.set("HOME", nullptr);
  // Without `HOME` no program path can be formed, so the result is empty.
  EXPECT_EQ(resolve::secrets_cli("N"), std::nullopt);
}

}  // namespace
}  // namespace nimbra
