// The history: what each command records, conversations continued with
// exactly their earlier turns, the history command's listings, and how the
// database's faults leave every command's own output alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

using Json = nlohmann::json;

// The endpoint paths the fake server answers, matched against each request's target.
constexpr const char* CHAT = "/compatible-mode/v1/chat/completions";
constexpr const char* SYNC = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr const char* T2I = "/api/v1/services/aigc/text2image/image-synthesis";
constexpr const char* VIDEO = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr const char* KEY = "sk-history-test-key";
constexpr const char* WARNING = "orvik-nimbra: warning: history not recorded — ";

// The 401 body the refusing server returns; its message ends up in every failure entry.
const std::string REFUSED =
    R"({"code":"InvalidApiKey","message":"Invalid API-key provided.","request_id":"r-401"})";

// An event stream with one content delta, a stop, and a usage chunk of 3 prompt and 2 completion
// tokens. Two such chats add up to the 6 and 4 expected by the usage test.
Reply answer(const std::string& text) {
  return Reply::sse({delta(text), R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})",
                     R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
                     "data: [DONE]"});
}

// Each test has its own fake server and sandbox. SetUp points both hosts at the server and sets a
// key in the environment, so every asking command reaches it.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }

  // The default database path below HOME, used while ORVIK_NIMBRA_HISTORY is unset.
  [[nodiscard]] fs::path database() const {
    return sb.home() / ".local/share/orvik-nimbra/history.db";
  }

  // The newest entries as `history --json` lists them, newest first.
  [[nodiscard]] Json entries() const {
    // The limit of 100 is above any count these tests create, so no listing is cut short.
    const Result r = sb.run({"history", "--json", "--limit", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return Json::parse(r.out).at("entries");
  }

  // The whole of one entry or conversation, by `history show ID --json`.
  [[nodiscard]] Json shown(const std::string& id) const {
    const Result r = sb.run({"history", "show", id, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
  }

  // The messages of the chat request the server saw last.
  [[nodiscard]] Json last_messages() const {
    const auto requests = server.requests();
    EXPECT_FALSE(requests.empty());
    // The body of the newest request the server received, parsed; its "messages" array is what the
    // chat sent.
    return Json::parse(requests.back().body).at("messages");
  }

  FakeServer server;
  Sandbox sb;
};

// Runs five asking commands against answers that succeed. After each run, entry 0 must be that
// command with its model and prompt; the task command records an empty model and prompt.
TEST_F(History, EveryAskingCommandRecordsItsSuccessAndItsFailure) {
  server.on("POST", CHAT, answer("ok"));
  server.on(
      "POST", SYNC,
      Reply::json(200, R"({"output":{"audio":{"url":")" + server.base_url() +
                           R"(/files/a.wav"}},"usage":{"characters":2},"request_id":"r-s"})"));
  server.on("GET", "/files/a.wav", Reply::text(200, "audio/wav", "RIFF"));
  server.on("POST", T2I,
            Reply::json(200, R"({"output":{"task_id":"t-img","task_status":"PENDING"},)"
                             R"("request_id":"r-i"})"));
  server.on("POST", VIDEO,
            Reply::json(200, R"({"output":{"task_id":"t-vid","task_status":"PENDING"}})"));
  server.on("GET", "/api/v1/tasks/t-vid",
            Reply::json(200, R"({"output":{"task_id":"t-vid","task_status":"RUNNING"}})"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string model;
    std::string prompt;
  };
  // The image runs with --submit, so it records a task id and PENDING status instead of pictures.
  // The task run asks about the video's t-vid, which answers RUNNING.
  const Case good[] = {
      {{"chat", "hello", "--max-tokens", "9"}, 0, "qwen3.8-max", "hello"},
      {{"speech", "hi"}, 0, "qwen3-tts-flash", "hi"},
      {{"image", "a cat", "--model", "qwen-image-plus", "--submit", "--seed", "7"},
       0,
       "qwen-image-plus",
       "a cat"},
      {{"video", "a storm"}, 0, "wan2.6-t2v", "a storm"},
      {{"task", "t-vid"}, 0, "", ""},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.args.front());
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    const Json newest = entries().at(0);
    EXPECT_EQ(newest.at("command"), c.args.front());
    EXPECT_EQ(newest.at("model"), c.model);
    EXPECT_EQ(newest.at("prompt"), c.prompt);
    EXPECT_EQ(newest.at("host"), "intl");
    EXPECT_EQ(newest.at("exit_status"), 0);
  }
  // Newest first: index 4 is the chat, 3 the speech, 2 the image, 1 the video and 0 the task.
  const Json all = entries();
  ASSERT_EQ(all.size(), 5u);
  const Json chat = shown(all.at(4).at("id"));
  const Json turn = chat.at("turns").at(0);
  EXPECT_EQ(turn.at("answer"), "ok");
  EXPECT_EQ(turn.at("content"), "hello");
  EXPECT_EQ(turn.at("finish_reason"), "stop");
  EXPECT_EQ(turn.at("key_source"), "env:DASHSCOPE_API_KEY");
  // Only options given on the command line are recorded, with their values as strings ("9").
  EXPECT_EQ(turn.at("options"), Json::parse(R"({"max-tokens":"9"})"));
  EXPECT_EQ(turn.at("usage"), Json::parse(R"({"prompt_tokens":3,"completion_tokens":2})"));
  const Json speech = shown(all.at(3).at("id"));
  EXPECT_EQ(speech.at("usage"), Json::parse(R"({"characters":2})"));
  EXPECT_EQ(speech.at("request_ids"), Json::parse(R"(["r-s"])"));
  EXPECT_EQ(speech.at("paths").size(), 1u);
  const Json image = shown(all.at(2).at("id"));
  EXPECT_EQ(image.at("task_id"), "t-img");
  EXPECT_EQ(image.at("task_status"), "PENDING");
  // A flag is recorded as true, and options with values as strings.
  EXPECT_EQ(image.at("options"),
            Json::parse(R"({"model":"qwen-image-plus","seed":"7","submit":true})"));
  EXPECT_EQ(shown(all.at(0).at("id")).at("task_status"), "RUNNING");

  // Failures are recorded with their status and message.
  sb.use_server(FakeServer().base_url());
  // This server answers 401 to every path the five commands use, including the task query.
  FakeServer refusing;
  for (const char* path : {CHAT, SYNC, T2I, VIDEO})
    refusing.on("POST", path, Reply::json(401, REFUSED));
  refusing.on("GET", "/api/v1/tasks/t-vid", Reply::json(401, REFUSED));
  sb.use_server(refusing.base_url());
  // Second pass: each failure must be recorded as the newest entry, and its message must equal
  // standard error without the prefix and newline.
  for (const Case& c : good) {
    SCOPED_TRACE(c.args.front() + " failing");
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 1);
    const Json whole = shown(entries().at(0).at("id"));
    // A chat is shown as a conversation whose turns carry the fields; the other commands are shown
    // as the entry itself.
    const Json& entry = whole.contains("turns") ? whole.at("turns").at(0) : whole;
    EXPECT_EQ(entry.at("command"), c.args.front());
    EXPECT_EQ(entry.at("exit_status"), 1);
    EXPECT_EQ("orvik-nimbra: " + entry.at("message").get<std::string>() + "\n", r.err);
  }
  // --no-history keeps a run out; a usage error asked nothing.
  EXPECT_EQ(sb.run({"chat", "quiet", "--no-history"}).status, 1);
  // Five successes plus five failures make 10. The --no-history run and the usage error (status 2)
  // add nothing.
  EXPECT_EQ(sb.run({"chat"}).status, 2);
  EXPECT_EQ(entries().size(), 10u);
}

// The reasoning comes in two chunks, "Hm, " and "sure.", and must be recorded joined in all three
// output modes, whether it was printed or not.
TEST_F(History, ReasoningIsKeptWhetherOrNotItWasShown) {
  server.on(
      "POST", CHAT,
      Reply::sse({R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":"Hm, "}}]})",
                  R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":"sure."}}]})",
                  delta("Yes"), "data: [DONE]"}));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"streamed", {"chat", "sure?"}},
      {"streamed and shown", {"chat", "sure?", "--show-reasoning"}},
      {"collected", {"chat", "sure?", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json entry = shown(entries().at(0).at("id").get<std::string>());
    // back() is the newest turn of the conversation.
    const Json& turn = entry.contains("turns") ? entry.at("turns").back() : entry;
    EXPECT_EQ(turn.at("reasoning"), "Hm, sure.") << entry.dump();
    EXPECT_EQ(turn.at("answer"), "Yes");
  }
}

// These commands never reach the server; the unknown model is rejected before asking. The status
// check only requires each run to complete.
TEST_F(History, CommandsThatAskNothingNeverCreateTheDatabase) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"models"},
                                               {"accounts"},
                                               {"gallery"},
                                               {"help"},
                                               {"--describe"},
                                               {"history"},
                                               {"history", "path"},
                                               {"chat", "x", "--model", "nope"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_NE(sb.run(args).status, -1);
  }
  EXPECT_FALSE(fs::exists(database().parent_path()));
  // history path prints the default location without creating its folder.
  EXPECT_EQ(sb.run({"history", "path"}).out, database().string() + "\n");
}

TEST_F(History, ContinuedConversationsSendExactlyTheirEarlierTurns) {
  server.on("POST", CHAT, answer("A1"));
  ASSERT_EQ(sb.run({"chat", "one", "--system", "S"}).status, 0);
  server.on("POST", CHAT, answer("A2"));
  // The continued request carries the system prompt and the earlier user and assistant turns,
  // followed by the new prompt.
  ASSERT_EQ(sb.run({"chat", "two", "--continue"}).status, 0);
  EXPECT_EQ(last_messages(), Json::parse(R"([{"role":"system","content":"S"},
      {"role":"user","content":"one"},{"role":"assistant","content":"A1"},
      {"role":"user","content":"two"}])"));
  // A failed turn is kept, marked, and never sent again.
  server.on("POST", CHAT, Reply::json(500, R"({"code":"InternalError","message":"boom"})"));
  // The failed turn "lost" is recorded, but it is absent from every later expected message list.
  ASSERT_EQ(sb.run({"chat", "lost", "--continue"}).status, 1);
  // The newest entry is the failed turn, so this is the first conversation's id.
  const std::string first_conversation = entries().at(0).at("conversation");
  // Another conversation, on another model; then back to the first by id.
  server.on("POST", CHAT, answer("B1"));
  ASSERT_EQ(sb.run({"chat", "elsewhere", "--model", "glm-5.2"}).status, 0);
  server.on("POST", CHAT, answer("A3"));
  // A 6-character prefix of the id selects the conversation. The new --system "T" replaces "S" in
  // what is sent.
  const Result r =
      sb.run({"chat", "three", "--conversation", first_conversation.substr(0, 6), "--system", "T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A3\n");
  EXPECT_EQ(last_messages(), Json::parse(R"([{"role":"system","content":"T"},
      {"role":"user","content":"one"},{"role":"assistant","content":"A1"},
      {"role":"user","content":"two"},{"role":"assistant","content":"A2"},
      {"role":"user","content":"three"}])"));
  // The conversation keeps its own model, although the run just before used glm-5.2.
  EXPECT_EQ(Json::parse(server.requests().back().body).at("model"), "qwen3.8-max");
  // --continue takes the conversation with the newest turn, not the newest one.
  server.on("POST", CHAT, answer("A4"));
  // --continue picks the first conversation because its turn "three" is newer than "elsewhere".
  // That gives 8 messages: T, one, A1, two, A2, three, A3, four.
  ASSERT_EQ(sb.run({"chat", "four", "--continue"}).status, 0);
  EXPECT_EQ(last_messages().at(0), Json::parse(R"({"role":"system","content":"T"})"));
  EXPECT_EQ(last_messages().size(), 8u);

  const Json conversation = shown(first_conversation);
  // The five turns are one, two, lost, three and four, with the failed one at index 2.
  ASSERT_EQ(conversation.at("turns").size(), 5u);
  EXPECT_EQ(conversation.at("turns").at(2).at("exit_status"), 1);
  const Result listing = sb.run({"history"});
  // The plain listing marks the failed turn with "!".
  EXPECT_NE(listing.out.find("  chat    qwen3.8-max  ! lost\n"), std::string::npos) << listing.out;

  // Neither the unknown conversation nor the disabled history may send a request, so the count
  // must stay the same.
  const std::size_t before = server.requests().size();
  const Result unknown = sb.run({"chat", "again", "--conversation", "ffff0000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "orvik-nimbra: no conversation \"ffff0000\" in the history\n");
  sb.env["ORVIK_NIMBRA_HISTORY"] = "off";
  const Result off = sb.run({"chat", "again", "--continue"});
  // With the history off, --continue is a usage error (status 2).
  EXPECT_EQ(off.status, 2);
  EXPECT_EQ(off.err, "--continue needs the history, which is off (ORVIK_NIMBRA_HISTORY=off)\n");
  EXPECT_EQ(server.requests().size(), before);
}

// Three chats are recorded. "rust" matches two prompts, and the quoted phrase matches the answer
// "boil the water". An unclosed quote is a usage error.
TEST_F(History, SearchShowAndForget) {
  for (const auto& [prompt, text] :
       std::vector<std::pair<std::string, std::string>>{{"how do rust lifetimes work", "borrowing"},
                                                        {"pasta for Quokkazebra", "boil the water"},
                                                        {"rust traits", "like interfaces"}}) {
    server.on("POST", CHAT, answer(text));
    ASSERT_EQ(sb.run({"chat", prompt}).status, 0);
  }
  const Json found = Json::parse(sb.run({"history", "--search", "rust", "--json"}).out);
  ASSERT_EQ(found.at("entries").size(), 2u);
  const Json phrase = Json::parse(sb.run({"history", "--search", "\"boil the\"", "--json"}).out);
  ASSERT_EQ(phrase.at("entries").size(), 1u);
  const std::string id = phrase.at("entries").at(0).at("id");
  const Result bad = sb.run({"history", "--search", "\"unclosed"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "cannot search for \"\\\"unclosed\": words are matched together, \"double quotes\" "
            "make a phrase, and other punctuation needs quoting\n");

  const Result show = sb.run({"history", "show", id});
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("> pasta for Quokkazebra\nboil the water\n"), std::string::npos)
      << show.out;

  // Forgetting an entry must leave none of its prompt or answer in the database or in its -wal and
  // -shm files. Both capitalisations are checked, so no lowercased copy survives either.
  const Result forget = sb.run({"history", "forget", id});
  EXPECT_EQ(forget.status, 0) << forget.err;
  const std::string conversation = phrase.at("entries").at(0).at("conversation");
  EXPECT_EQ(forget.out, "forgot entry " + id + "\n");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = database().string() + suffix;
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(file);
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes.find("Quokkazebra"), std::string::npos);
    EXPECT_EQ(bytes.find("quokkazebra"), std::string::npos);
    EXPECT_EQ(bytes.find("boil the water"), std::string::npos);
  }
  // Three entries minus the forgotten one leave two.
  EXPECT_EQ(entries().size(), 2u);
  const Result gone = sb.run({"history", "show", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "orvik-nimbra: no entry or conversation \"" + id + "\" in the history\n");
  // Nothing is older than one day, since every entry was just made; --all then removes the two
  // that remain.
  EXPECT_EQ(sb.run({"history", "forget", "--older-than", "1"}).out,
            "forgot 0 entries older than 1 days\n");
  EXPECT_EQ(sb.run({"history", "forget", "--all"}).out, "forgot 2 entries\n");
  EXPECT_TRUE(entries().empty());
}

// Two chats of 3 prompt and 2 completion tokens give 6 in and 4 out, all on one day for one model.
TEST_F(History, UsageAddsUpTheRecordedFigures) {
  server.on("POST", CHAT, answer("x"));
  ASSERT_EQ(sb.run({"chat", "a"}).status, 0);
  ASSERT_EQ(sb.run({"chat", "b"}).status, 0);
  const Result r = sb.run({"history", "--usage", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json usage = Json::parse(r.out);
  ASSERT_EQ(usage.at("days").size(), 1u);
  EXPECT_EQ(usage.at("days").at(0).at("model"), "qwen3.8-max");
  EXPECT_EQ(usage.at("total"), Json::parse(R"({"entries":2,"tokens_in":6,"tokens_out":4,
      "reasoning_tokens":0,"characters":0,"seconds":0.0,"pictures":0})"));
}

TEST_F(History, TasksListsWhatWasSubmittedAndRefreshAsksAboutTheRunningOnes) {
  const auto task_answer = [](const std::string& id, const std::string& status) {
    return Reply::json(200, R"({"output":{"task_id":")" + id + R"(","task_status":")" + status +
                                R"("},"request_id":"r"})");
  };
  server.on("POST", VIDEO, task_answer("t-old", "PENDING"));
  // Submitted long ago, by the frozen clock: expired today.
  sb.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  sb.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  // Run at a fixed past date, so its task counts as expired today.
  const Result old = sb.run_program(
      "/usr/bin/faketime", {"-f", "2024-05-01 12:00:00", nimbra_binary(), "video", "an old storm"});
  ASSERT_EQ(old.status, 0) << old.err;
  server.on("POST", VIDEO, task_answer("t-vid", "PENDING"));
  // The prompt contains a newline: the listing ends with "a storm" only, while the JSON keeps the
  // whole prompt.
  ASSERT_EQ(sb.run({"video", "a storm\nat sea"}).status, 0);
  server.on("POST", T2I, task_answer("t-img", "PENDING"));
  ASSERT_EQ(sb.run({"image", "a cat", "--model", "qwen-image-plus", "--submit"}).status, 0);
  server.on("GET", "/api/v1/tasks/t-seen", task_answer("t-seen", "RUNNING"));
  // t-seen is only queried, never submitted, so it is listed with empty kind and model columns.
  ASSERT_EQ(sb.run({"task", "t-seen"}).status, 0);

  const Result listed = sb.run({"tasks"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> starts = {
      "t-seen           RUNNING  ", "t-img  image  qwen-image-plus  PENDING  ",
      "t-vid  video  wan2.6-t2v  PENDING  ", "t-old  video  wan2.6-t2v  PENDING  "};
  std::vector<std::string> lines;
  // Splits the output on newlines; only text that ends with a newline forms a line.
  for (std::size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos;
       at = end + 1)
    lines.push_back(listed.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_TRUE(lines[0].starts_with(starts[0])) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(starts[1]) && lines[1].ends_with("  a cat")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(starts[2]) && lines[2].ends_with("  a storm")) << lines[2];
  // The expired task's line ends with its age in days, "expired", and its prompt.
  EXPECT_TRUE(lines[3].starts_with(starts[3]) && lines[3].ends_with(" d  expired  an old storm"))
      << lines[3];

  server.on("GET", "/api/v1/tasks/t-vid", task_answer("t-vid", "SUCCEEDED"));
  server.on("GET", "/api/v1/tasks/t-img", task_answer("t-img", "RUNNING"));
  server.on("GET", "/api/v1/tasks/t-seen", task_answer("t-seen", "FAILED"));
  server.on("GET", "/api/v1/tasks/t-old", task_answer("t-old", "UNKNOWN"));
  const std::size_t before = server.requests().size();
  // None of the four is finished yet, so refresh asks about each one, in listing order.
  const Result refreshed = sb.run({"tasks", "--refresh", "--json"});
  EXPECT_EQ(refreshed.status, 0) << refreshed.err;
  std::vector<std::string> asked;
  for (std::size_t i = before; i < server.requests().size(); ++i)
    asked.push_back(server.requests()[i].target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/v1/tasks/t-seen", "/api/v1/tasks/t-img",
                                             "/api/v1/tasks/t-vid", "/api/v1/tasks/t-old"}));
  const Json tasks = Json::parse(refreshed.out).at("tasks");
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks.at(0).at("status"), "FAILED");
  EXPECT_EQ(tasks.at(1).at("status"), "RUNNING");
  EXPECT_EQ(tasks.at(2).at("status"), "SUCCEEDED");
  EXPECT_EQ(tasks.at(2).at("prompt"), "a storm\nat sea");
  EXPECT_EQ(tasks.at(2).at("expired"), false);
  // t-old is marked expired even though its refreshed status is UNKNOWN.
  EXPECT_EQ(tasks.at(3).at("expired"), true);
  // Only the task still running is asked again.
  const std::size_t again = server.requests().size();
  EXPECT_EQ(sb.run({"tasks", "--refresh"}).status, 0);
  // Exactly one new request: the task that is still RUNNING.
  ASSERT_EQ(server.requests().size(), again + 1);
  EXPECT_EQ(server.requests().back().target, "/api/v1/tasks/t-img");
}

// Each fault leaves the chat's output and status as they are and adds one
// warning line.
TEST_F(History, AnUnwritableDatabaseCostsOneWarningLine) {
  server.on("POST", CHAT, answer("ok"));
  struct Fault {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;  // returns the database's path
    std::string reason;                                 // after the path and ": "
  };
  const Fault faults[] = {
      {"corrupt",
       [&](const fs::path& dir) {
         fs::path db = dir / "corrupt.db";
         // 8192 bytes of 'x' do not form a database, so opening it fails.
         sb.write(db, std::string(8192, 'x'));
         return db;
       },
       "file is not a database"},
      {"a directory in its place",
       [](const fs::path& dir) {
         fs::create_directories(dir / "dir.db");
         return dir / "dir.db";
       },
       "Is a directory"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const fs::path db = fault.make(sb.home());
    // A path in ORVIK_NIMBRA_HISTORY replaces the default database location.
    sb.env["ORVIK_NIMBRA_HISTORY"] = db.string();
    const Result r = sb.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, WARNING + db.string() + ": " + fault.reason + "\n");
  }
  // "off" disables the history: the chat prints no warning and creates no folder, and the history
  // command becomes a usage error.
  sb.env["ORVIK_NIMBRA_HISTORY"] = "off";
  const Result off = sb.run({"chat", "hi"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.err, "");
  EXPECT_FALSE(fs::exists(database().parent_path()));
  const Result history = sb.run({"history"});
  EXPECT_EQ(history.status, 2);
  EXPECT_EQ(history.err, "history needs the history, which is off (ORVIK_NIMBRA_HISTORY=off)\n");
}

TEST_F(History, AReadOnlyFolderCostsOneWarningLine) {
  server.on("POST", CHAT, answer("ok"));
  const fs::path folder = sb.home() / "locked";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0500);
  sb.env["ORVIK_NIMBRA_HISTORY"] = (folder / "history.db").string();
  std::vector<std::string> args = {nimbra_binary(), "chat", "hi"};
  Result r;
  // As root, setpriv removes the capabilities that bypass file modes. A probe with /bin/true runs
  // first, and the test is skipped if that fails; after the insert, args[0] is the bounding-set
  // option.
  if (::geteuid() == 0) {
    // Root ignores file modes unless it gives up the capability.
    args.insert(args.begin(), "--bounding-set=-dac_override,-dac_read_search");
    if (sb.run_program("/usr/bin/setpriv", {args[0], "/bin/true"}).status != 0)
      GTEST_SKIP() << "running as root and setpriv cannot drop the file-permission capabilities";
    r = sb.run_program("/usr/bin/setpriv", args);
  } else {
    r = sb.run({"chat", "hi"});
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, WARNING + (folder / "history.db").string() + ": Permission denied\n");
}

using HistoryNoMemcheck = History;

// The separate suite name lets a gtest filter pick these tests apart from History. unshare -rm
// runs the script as mapped root in its own mount namespace. $0 is the folder and $@ the command,
// which runs once to create the database; filler then takes the rest of the 256 KiB, and the
// second run cannot record. Exit 97 reports a failed mount.
TEST_F(HistoryNoMemcheck, AFullDiskCostsOneWarningLine) {
  server.on("POST", CHAT, answer("ok"));
  const fs::path folder = database().parent_path();
  fs::create_directories(folder);
  // A small file system over the history's folder in a private namespace:
  // a first chat creates the database, a file fills what is left, a second
  // chat cannot record.
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 97\n"
      "\"$@\" > /dev/null 2>&1\n"
      "cat /dev/zero > \"$0/filler\" 2> /dev/null\n"
      "exec \"$@\"\n";
  // The probe runs /bin/true in place of the binary, to learn whether the mount works here.
  const Result probe =
      sb.run_program("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, folder, "/bin/true"});
  if (probe.status != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs in a private namespace here: " << probe.err;
  const Result r = sb.run_program(
      "/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, folder, nimbra_binary(), "chat", "hi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok\n");
  // SQLite words a full disk by where it struck ("database or disk is
  // full", "disk I/O error").
  const std::string head = WARNING + database().string() + ": ";
  // The warning must be exactly one line, whatever the wording after the path.
  EXPECT_TRUE(r.err.starts_with(head) && r.err.find('\n') == r.err.size() - 1) << r.err;
}

TEST_F(HistoryNoMemcheck, EightChatsAtOnceLeaveEightEntries) {
  constexpr int COUNT = 8;
  // One shared Gate, made with COUNT, holds every chat's answer; all eight processes write to the
  // same database.
  server.on("POST", CHAT, answer("ok").held_by(std::make_shared<Gate>(COUNT)));
  std::vector<Result> results(COUNT);
  std::vector<std::thread> runs;
  runs.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i)
    runs.emplace_back([&, i] { results[i] = sb.run({"chat", "prompt " + std::to_string(i)}); });
  for (std::thread& run : runs) run.join();
  for (const Result& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(COUNT));
}

}  // namespace
}  // namespace bb
