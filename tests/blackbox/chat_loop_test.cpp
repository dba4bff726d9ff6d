// The interactive chat under a pseudo-terminal: turns that carry their
// conversation, Ctrl-C during an answer and at the prompt, /new, Ctrl-D.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "terminal.hpp"

namespace bb {
namespace {

using Json = nlohmann::json;

constexpr const char* CHAT = "/compatible-mode/v1/chat/completions";

// Parses the recorded body as JSON and returns its "messages" array, the conversation the client
// sent for that turn.
Json messages_of(const Request& request) { return Json::parse(request.body).at("messages"); }

TEST(ChatLoop, TurnsInterruptionsNewConversationsAndTheEnd) {
  FakeServer server;
  Sandbox sb;
  sb.use_server(server.base_url());
  sb.env["DASHSCOPE_API_KEY"] = "sk-loop-test-key";
  // The three replies back the three posts the test expects; the middle one sends "par" and then
  // hangs, so that answer can only end by being interrupted.
  server.on("POST", CHAT, Reply::sse({delta("A1"), "data: [DONE]"}));
  Reply endless = Reply::sse({delta("par")});
  endless.hang = true;
  server.on("POST", CHAT, endless);
  server.on("POST", CHAT, Reply::sse({delta("B1"), "data: [DONE]"}));

  // Each step waits for the text, then types the input. A true third field marks the two
  // interruptions: one during the hanging answer, one with "junk" typed at the prompt. A trailing
  // backslash continues the line at "...> ", and \x04 is Ctrl-D.
  const TerminalRun run = run_session(sb, {"chat"},
                                      {
                                          {"chat> ", "one\r"},
                                          {"A1", ""},
                                          {"chat> ", "two\r"},
                                          {"par", "", true},
                                          {"chat> ", "/new\r"},
                                          {"new conversation", ""},
                                          {"chat> ", "junk"},
                                          {"junk", "", true},
                                          {"chat> ", "thr\\\r"},
                                          {"...> ", "ee\r"},
                                          {"B1", ""},
                                          {"chat> ", "\x04"},
                                      });
  EXPECT_EQ(run.status, 0) << run.terminal;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u) << run.terminal;
  // The second turn carries the first question and its answer, so the conversation is kept between
  // turns.
  EXPECT_EQ(messages_of(requests[1]), Json::parse(R"([{"role":"user","content":"one"},
      {"role":"assistant","content":"A1"},{"role":"user","content":"two"}])"));
  // After /new only the joined line "thr\nee" is sent, and the "junk" prompt posted nothing.
  EXPECT_EQ(messages_of(requests[2]), Json::parse(R"([{"role":"user","content":"thr\nee"}])"));

  const Result listed = sb.run({"history", "--json"});
  const Json entries = Json::parse(listed.out).at("entries");
  // Entries come newest first: entry 1 is the cut "two" and shares its conversation with entry 2,
  // "one", while entry 0, after /new, has its own.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].at("prompt"), "two");
  EXPECT_EQ(entries[1].at("cut"), true);
  EXPECT_EQ(entries[1].at("conversation"), entries[2].at("conversation"));
  EXPECT_NE(entries[0].at("conversation"), entries[1].at("conversation"));
}

// Run without a terminal, chat with no prompt exits with status 2 and prints usage.
TEST(ChatLoop, WithoutTwoTerminalsAPromptIsStillRequired) {
  Sandbox sb;
  sb.env["DASHSCOPE_API_KEY"] = "sk-loop-test-key";
  const Result r = sb.run({"chat"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("usage: orvik nimbra chat ")) << r.err;
}

}  // namespace
}  // namespace bb
