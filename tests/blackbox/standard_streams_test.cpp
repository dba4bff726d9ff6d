// Standard streams the program is started without, or that stop taking
// output: a closed descriptor never lends its number to a file or a
// socket, and a reader that has gone stops a streamed answer at once. The
// shell sets the streams up, so these runs wrap the binary themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* CHAT_PATH = "/compatible-mode/v1/chat/completions";
constexpr const char* SPEECH_PATH = "/api/v1/services/aigc/multimodal-generation/generation";
const std::string AUDIO = "RIFF\x01\x02....WAVEdata";

class StandardStreamsNoMemcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-streams-test-key";
  }
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  // Runs `orvik-nimbra ARGS REDIRECTIONS` under bash, which then prints the
  // program's exit status (of the first command of a pipeline) on its own
  // standard output.
  [[nodiscard]] Result run_in_shell(const std::string& args,
                                    const std::string& redirections) const {
    return sb.run_program(
        "/bin/bash",
        {"-c", "\"$0\" " + args + " " + redirections + "; echo \" status ${PIPESTATUS[0]}\"",
         nimbra_binary()});
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(StandardStreamsNoMemcheck, ClosedStreamsNeverReachASavedFileOrTheSocket) {
  sb.env["ORVIK_NIMBRA_LOG"] = "debug";
  const std::string answer = R"({"output":{"audio":{"url":")" + server.base_url() +
                             R"(/audio/out"}},"request_id":"sp-1"})";
  server.on("POST", SPEECH_PATH, Reply::json(200, answer));
  server.on("GET", "/audio/out", Reply::text(200, "audio/wav", AUDIO));
  struct Case {
    const char* redirections;
    bool prints_path;
    int status;
  } cases[] = {
      // The log records have nowhere to go; the saved path is printed.
      {"2>&-", true, 0},
      // Nothing can be printed: the path is a write error on a closed
      // standard output, whose message has nowhere to go either.
      {"<&- >&- 2>&-", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const std::size_t before = server.requests().size();
    const Result r = run_in_shell("speech hi", c.redirections);
    const auto files = sb.files_in(gallery());
    ASSERT_EQ(files.size(), 1u);
    const fs::path saved = gallery() / files[0];
    const std::string path_line = c.prints_path ? saved.string() + "\n" : "";
    EXPECT_EQ(r.out, path_line + " status " + std::to_string(c.status) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(saved), AUDIO);
    fs::remove(saved);
    // Both requests arrived whole, with nothing written ahead of them.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].method, "POST");
    EXPECT_EQ(requests[before].target, SPEECH_PATH);
    EXPECT_EQ(requests[before].body,
              R"({"model":"qwen3-tts-flash","input":{"text":"hi","voice":"Cherry"}})");
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].target, "/audio/out");
  }
}

TEST_F(StandardStreamsNoMemcheck, AStreamStopsAtTheFirstOutputThatCannotBeWritten) {
  // An answer that never ends: only a stop by the program ends the run
  // before the harness's bound.
  Reply endless = Reply::sse({delta("0123456789")});
  endless.repeated(delta("abcdefghij") + "\n", ENDLESS);
  server.on("POST", CHAT_PATH, endless);
  struct Case {
    const char* redirections;
    std::string out;
    std::string reason;
  } cases[] = {
      {"| head -c 10", "0123456789", "Broken pipe"},
      {">&-", "", "Bad file descriptor"},
      {">/dev/full", "", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const Result r = run_in_shell("chat hi", c.redirections);
    EXPECT_EQ(r.out, c.out + " status 1\n");
    EXPECT_EQ(r.err, "orvik-nimbra: cannot write standard output: " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace bb
