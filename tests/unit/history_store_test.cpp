/*
 * Tests the history store: Store::open creates a database file and its folders, and record adds
 * Entry values that come back as lists, conversations, search results, task rows and usage totals.
 * Each test uses a per-process temporary directory whose database sits two folders down, so
 * opening must create them. chat_turn builds chat entries with strictly increasing start times,
 * which the ordering checks depend on. database_path is tested on its own against a fake variable
 * lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "nimbra/history.hpp"

namespace history {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimbra-history-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // SetUp only clears dir_, so the "data/orvik-nimbra" folders do not exist until the store
    // creates them.
    path_ = dir_ / "data" / "orvik-nimbra" / "history.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Store open() {
    auto store = Store::open(path_);
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(*store);
  }

  static Entry chat_turn(const std::string& prompt, std::string answer,
                         std::optional<std::string> conversation = std::nullopt) {
    Entry entry;
    // next_ms_ is static and shared by every test in the process, so each turn starts 1000 ms
    // after the one before; the first gives 1'700'000'001'000.
    entry.started_ms = next_ms_ += 1000;
    entry.command = "chat";
    entry.model = "qwen3.8-max";
    entry.host = "intl";
    entry.key_source = "env:DASHSCOPE_API_KEY";
    entry.prompt = prompt;
    entry.chat = ChatTurn{};
    entry.chat->conversation = std::move(conversation);
    // The content is the prompt JSON-encoded: "two" is stored as "\"two\"".
    entry.chat->content = Json(prompt).dump();
    entry.chat->answer = std::move(answer);
    return entry;
  }

  static inline std::int64_t next_ms_ = 1'700'000'000'000;
  fs::path dir_;
  fs::path path_;
};

TEST_F(HistoryStore, CreatesPrivateFolderAndFileWithTheLatestSchema) {
  Store store = open();
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(path_.c_str(), &file), 0);
  // The folder is created as 0700 and the file as 0600.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.record(chat_turn("hi", "hello")).has_value());
  // Opened again, nothing is migrated twice.
  Store again = open();
  // Reopening finds the recorded entry, one row.
  EXPECT_EQ(again.list(20)->size(), 1u);
}

// A missing database is a success holding no store, and no folder is created for it.
TEST_F(HistoryStore, OpenExistingCreatesNothing) {
  const auto none = Store::open_existing(path_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

TEST_F(HistoryStore, ConversationsKeepTheirTurnsInOrderAndTheNewestTurnWins) {
  Store store = open();
  const auto first = store.record(chat_turn("one", "1"));
  ASSERT_TRUE(first.has_value());
  // The id from record finds the conversation that turn started; passing that conversation's id to
  // chat_turn later adds a second turn to it.
  const auto a = store.conversation(first->id);
  ASSERT_TRUE(a.has_value() && a->has_value());
  const std::string a_id = (*a)->id;
  ASSERT_TRUE(store.record(chat_turn("other", "x")).has_value());
  ASSERT_TRUE(store.record(chat_turn("two", "2", a_id)).has_value());

  const auto latest = store.latest_conversation();
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  // The conversation with the newest turn is the latest, though "other" was recorded after its
  // first turn.
  EXPECT_EQ((*latest)->id, a_id);
  ASSERT_EQ((*latest)->turns.size(), 2u);
  EXPECT_EQ((*latest)->turns[0].prompt, "one");
  EXPECT_EQ((*latest)->turns[1].answer, "2");
  EXPECT_EQ((*latest)->turns[1].content, "\"two\"");
  // A unique prefix of the conversation's id finds it too.
  const auto by_prefix = store.conversation(a_id.substr(0, 6));
  ASSERT_TRUE(by_prefix.has_value());
  EXPECT_TRUE(by_prefix->has_value());
  // Empty, unknown and SQL-like strings find nothing, are not errors and are not ambiguous.
  for (const std::string odd : {"", "XYZ", "'; DROP TABLE entries; --"}) {
    SCOPED_TRACE(odd);
    const auto found = store.find(odd);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->entry || found->conversation || found->ambiguous);
  }
}

TEST_F(HistoryStore, SearchRanksMatchesAndTellsABadQueryApart) {
  Store store = open();
  ASSERT_TRUE(store.record(chat_turn("how do lifetimes work", "borrowing rules")).has_value());
  ASSERT_TRUE(
      store.record(chat_turn("rust lifetimes", "borrowing borrowing borrowing")).has_value());
  ASSERT_TRUE(store.record(chat_turn("pasta", "boil water")).has_value());
  const auto found = store.search("borrowing", 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // The answer with "borrowing" three times ranks above the one with it once.
  EXPECT_EQ(found->front().prompt, "rust lifetimes");
  EXPECT_EQ(store.search("\"boil water\"", 10)->size(), 1u);
  // Both words must match; no entry holds both "lifetimes" and "pasta".
  EXPECT_EQ(store.search("lifetimes pasta", 10)->size(), 0u);
  // A malformed query fails with bad_query set, apart from other failures.
  for (const std::string bad : {"\"unclosed", "a AND", "nope:word", "(x"}) {
    SCOPED_TRACE(bad);
    const auto failed = store.search(bad, 10);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().bad_query) << failed.error().message;
  }
}

TEST_F(HistoryStore, ForgottenTextLeavesTheFiles) {
  Store store = open();
  const auto id = store.record(chat_turn("tell me about Quokkazebra", "Quokkazebra answer"));
  ASSERT_TRUE(store.record(chat_turn("keep this", "kept")).has_value());
  ASSERT_TRUE(id.has_value());
  const auto found = store.find(id->id);
  ASSERT_TRUE(found.has_value() && found->entry);
  // forget removes one entry, and its text is gone from both the main file and the "-wal" file, in
  // either case.
  EXPECT_EQ(store.forget(*found).value_or(-1), 1);
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = slurp(path_.string() + suffix);
    EXPECT_EQ(bytes.find("Quokkazebra"), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("quokkazebra"), std::string::npos) << suffix;
  }
  EXPECT_EQ(store.list(20)->size(), 1u);
  // Only the kept entry remains for forget_all to count.
  EXPECT_EQ(store.forget_all().value_or(-1), 1);
  EXPECT_TRUE(store.list(20)->empty());
}

TEST_F(HistoryStore, TasksAreUpdatedInPlace) {
  Store store = open();
  Entry submit;
  submit.started_ms = 1000;
  submit.command = "video";
  submit.model = "wan2.6-t2v";
  submit.host = "intl";
  submit.prompt = "a storm";
  submit.task = TaskSeen{"t-1", "PENDING", "video"};
  ASSERT_TRUE(store.record(submit).has_value());
  Entry look;
  look.started_ms = 5000;
  look.command = "task";
  look.host = "intl";
  // The later sighting has no kind, model or prompt; the task row keeps those from the submit and
  // takes the newer status.
  look.task = TaskSeen{"t-1", "RUNNING", ""};
  ASSERT_TRUE(store.record(look).has_value());
  ASSERT_TRUE(store.note_task("t-1", "SUCCEEDED", 9000).has_value());
  const auto tasks = store.tasks();
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  const TaskRow& task = tasks->front();
  EXPECT_EQ(task.kind, "video");
  EXPECT_EQ(task.model, "wan2.6-t2v");
  EXPECT_EQ(task.prompt, "a storm");
  EXPECT_EQ(task.status, "SUCCEEDED");
  // first_seen stays at the submit's 1000, while note_task moves last_seen to 9000.
  EXPECT_EQ(task.first_seen_ms, 1000);
  EXPECT_EQ(task.last_seen_ms, 9000);
}

TEST_F(HistoryStore, UsageAddsUpPerDayAndModel) {
  Store store = open();
  Entry chat = chat_turn("q", "a");
  chat.usage = Json::parse(
      R"({"prompt_tokens":10,"completion_tokens":20,"completion_tokens_details":{"reasoning_tokens":5}})");
  ASSERT_TRUE(store.record(chat).has_value());
  // One millisecond later, on the same day and model, so both chat records add into one row: 10+10
  // in, 20+20 out, 5+5 reasoning.
  chat.started_ms += 1;
  ASSERT_TRUE(store.record(chat).has_value());
  Entry speech;
  speech.started_ms = chat.started_ms;
  speech.command = "speech";
  speech.model = "qwen3-tts-flash";
  speech.usage = Json::parse(R"({"characters":42})");
  ASSERT_TRUE(store.record(speech).has_value());
  const auto rows = store.usage(0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The order of the rows is not assumed, so each is picked by its model.
  const UsageRow& c = rows->at(0).model == "qwen3.8-max" ? rows->at(0) : rows->at(1);
  const UsageRow& s = rows->at(0).model == "qwen3.8-max" ? rows->at(1) : rows->at(0);
  EXPECT_EQ(c.entries, 2);
  EXPECT_EQ(c.tokens_in, 20);
  EXPECT_EQ(c.tokens_out, 40);
  EXPECT_EQ(c.reasoning_tokens, 10);
  EXPECT_EQ(s.characters, 42);
}

// ORVIK_NIMBRA_HISTORY wins, and "off" turns history off; otherwise XDG_DATA_HOME is used only
// when absolute, and HOME/.local/share is the fallback.
TEST(HistoryPath, FollowsTheVariablesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> path;  // nothing: off
  };
  const Case cases[] = {
      {"home", {{"HOME", "/h"}}, "/h/.local/share/orvik-nimbra/history.db"},
      {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/orvik-nimbra/history.db"},
      {"relative xdg",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "x"}},
       "/h/.local/share/orvik-nimbra/history.db"},
      {"chosen", {{"HOME", "/h"}, {"ORVIK_NIMBRA_HISTORY", "/tmp/h.db"}}, "/tmp/h.db"},
      {"off", {{"HOME", "/h"}, {"ORVIK_NIMBRA_HISTORY", "off"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup reads only the case's map, so the real environment plays no part.
    const auto path = database_path([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    ASSERT_TRUE(path.has_value());
    // A success holding no path means history is off.
    EXPECT_EQ(path->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(path->value().string(), *c.path);
    }
  }
  const auto none = database_path([](const char*) { return std::optional<std::string>{}; });
  ASSERT_FALSE(none.has_value());
  // With neither variable, database_path fails instead of returning "off".
  EXPECT_EQ(none.error(), "neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace
}  // namespace history
