// The status line on a terminal: what it says while the user waits, that
// nothing of it stays on screen, and that it is absent wherever it should
// be (TERM=dumb, ORVIK_NIMBRA_PROGRESS=0, pipes).
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "terminal.hpp"

namespace bb {
namespace {

constexpr const char* CHAT_PATH = "/compatible-mode/v1/chat/completions";
constexpr const char* SYNC_PATH = "/api/v1/services/aigc/multimodal-generation/generation";

std::string reasoning(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":"","reasoning_content":")" + text + "\"}}]}\n";
}

// A thinking model: a second and a half of silence, reasoning for two
// seconds and a half, then the answer in two pieces.
Reply thinking_chat() {
  Reply reply = Reply::sse({});
  reply.then(reasoning("hmm"), 1500)
      .then(reasoning("so"), 1200)
      .then(delta("Hel") + "\n", 1300)
      .then(delta("lo") + "\n", 1200)
      .then("data: [DONE]\n");
  return reply;
}

bool any_starts_with(const std::vector<std::string>& lines, std::string_view head) {
  for (const auto& line : lines)
    if (line.starts_with(head)) return true;
  return false;
}

bool any_equal(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line == text) return true;
  return false;
}

std::size_t columns_of(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

class StatusLine : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-status-test-key";
    sb.env["TERM"] = "xterm";
  }
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  [[nodiscard]] std::string url(const std::string& path) const { return server.base_url() + path; }

  FakeServer server;
  Sandbox sb;
};

TEST_F(StatusLine, ChatShowsTheWaitAndTheThinkingUntilTextFlows) {
  server.on("POST", CHAT_PATH, thinking_chat());
  const TerminalRun apart = run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe);
  EXPECT_EQ(apart.status, 0);
  EXPECT_EQ(apart.out, "Hello\n");
  const auto lines = status_lines(apart.terminal);
  EXPECT_TRUE(any_starts_with(lines, "qwen3.8-max · waiting ")) << apart.terminal;
  EXPECT_TRUE(any_starts_with(lines, "qwen3.8-max · thinking ")) << apart.terminal;
  EXPECT_EQ(screen(apart.terminal), "");

  // Both streams on one terminal, as a user runs it: the line is gone
  // before the first text and never comes back.
  const TerminalRun together = run_on_terminal(sb, {"chat", "q"}, Stdout::Terminal);
  EXPECT_EQ(together.status, 0);
  EXPECT_EQ(screen(together.terminal), "Hello\n");
  const auto text_at = together.terminal.find("Hel");
  ASSERT_NE(text_at, std::string::npos);
  EXPECT_TRUE(together.terminal.substr(0, text_at).ends_with("\r\x1b[K")) << together.terminal;
  EXPECT_EQ(together.terminal.substr(text_at), "Hello\n");
}

TEST_F(StatusLine, ErrorsAreWrittenOnACleanLine) {
  Reply late_refusal = Reply::json(401, R"({"code":"InvalidApiKey","message":"bad key"})");
  late_refusal.steps.front().delay_ms = 1500;
  server.on("POST", CHAT_PATH, late_refusal);
  const Result piped = sb.run({"chat", "q"});
  const TerminalRun run = run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe);
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(status_lines(run.terminal).empty()) << run.terminal;
  EXPECT_EQ(screen(run.terminal), piped.err);
  EXPECT_TRUE(piped.err.starts_with("orvik-nimbra: HTTP 401 from intl")) << piped.err;
}

TEST_F(StatusLine, TheLineNeverWrapsOnANarrowTerminal) {
  server.on("POST", CHAT_PATH, thinking_chat());
  const TerminalRun run = run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe, {.columns = 20});
  EXPECT_EQ(run.out, "Hello\n");
  const auto lines = status_lines(run.terminal);
  ASSERT_FALSE(lines.empty()) << run.terminal;
  for (const auto& line : lines) EXPECT_LE(columns_of(line), 19u) << line;
  EXPECT_TRUE(any_equal(lines, "qwen3.8-max · waiti")) << run.terminal;
  EXPECT_EQ(screen(run.terminal), "");
}

// An interrupt ends the process as it always did, but not before the line
// is gone: while waiting for an answer, and in the middle of a download
// (whose own handler removes the partial file).
TEST_F(StatusLine, AnInterruptLeavesACleanScreen) {
  server.on("POST", CHAT_PATH, Reply::silent());
  const TerminalRun chat =
      run_on_terminal(sb, {"chat", "q"}, Stdout::Terminal, {.interrupt_after_ms = 1500});
  EXPECT_EQ(chat.status, 128 + SIGINT);
  EXPECT_FALSE(status_lines(chat.terminal).empty()) << chat.terminal;
  EXPECT_EQ(screen(chat.terminal), "");

  server.on("POST", SYNC_PATH,
            Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                 url("/r/slow.png") + R"("}]}}]}})"));
  Reply slow =
      Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4000\r\n\r\n");
  slow.then(std::string(1000, 'x'), 200);
  slow.hang = true;
  server.on("GET", "/r/slow.png", slow);
  const TerminalRun image = run_on_terminal(sb, {"image", "p", "--model", "z-image-turbo"},
                                            Stdout::Terminal, {.interrupt_after_ms = 2000});
  EXPECT_EQ(image.status, 128 + SIGINT);
  EXPECT_TRUE(any_starts_with(status_lines(image.terminal), "downloading ")) << image.terminal;
  EXPECT_EQ(screen(image.terminal), "");
  EXPECT_TRUE(sb.entries_in(gallery()).empty());
}

// Wherever the line must not show, the terminal gets exactly what a pipe
// gets today: nothing at all for a successful chat.
TEST_F(StatusLine, OffForDumbTerminalsTheSwitchAndPipes) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    std::optional<std::string> progress;
  };
  const Case cases[] = {
      {"TERM=dumb", "dumb", std::nullopt},
      {"no TERM", std::nullopt, std::nullopt},
      {"empty TERM", "", std::nullopt},
      {"ORVIK_NIMBRA_PROGRESS=0", "xterm", "0"},
  };
  Reply slow = Reply::sse({});
  slow.then(delta("Hi") + "\n", 1200).then("data: [DONE]\n");
  server.on("POST", CHAT_PATH, slow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb.env.erase("TERM");
    sb.env.erase("ORVIK_NIMBRA_PROGRESS");
    if (c.term) sb.env["TERM"] = *c.term;
    if (c.progress) sb.env["ORVIK_NIMBRA_PROGRESS"] = *c.progress;
    const TerminalRun run = run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Hi\n");
    EXPECT_EQ(run.terminal, "");
  }
  // Any other value of the switch leaves it on.
  sb.env["TERM"] = "xterm";
  sb.env["ORVIK_NIMBRA_PROGRESS"] = "1";
  EXPECT_FALSE(status_lines(run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe).terminal).empty());
  // On pipes, with a terminal type set, standard error stays empty.
  const Result piped = sb.run({"chat", "q"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "Hi\n");
  EXPECT_EQ(piped.err, "");
}

TEST_F(StatusLine, SyncImageShowsTheWaitThenTheDownload) {
  Reply answer = Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                      url("/r/big.png") + R"("}]}}]}})");
  answer.steps.front().delay_ms = 1500;
  server.on("POST", SYNC_PATH, answer);
  const std::string piece(512 * 1024, 'x');
  Reply blob = Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                          std::to_string(6 * piece.size()) + "\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 6; ++i) blob.then(piece, 300);
  server.on("GET", "/r/big.png", blob);

  // The saved bytes are no picture: the preview stays out of this test.
  const TerminalRun run = run_on_terminal(
      sb, {"image", "p", "--model", "z-image-turbo", "--no-preview"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  const auto lines = status_lines(run.terminal);
  EXPECT_TRUE(any_equal(lines, "z-image-turbo · 0 s of 240 s") ||
              any_equal(lines, "z-image-turbo · 1 s of 240 s"))
      << run.terminal;
  bool download_shown = false;
  for (const auto& line : lines)
    download_shown = download_shown ||
                     (line.starts_with("downloading ") &&
                      line.find(" of 3.0 MiB · ") != std::string::npos && line.ends_with("/s"));
  EXPECT_TRUE(download_shown) << run.terminal;
  const auto files = sb.files_in(gallery());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(gallery() / files[0]).size(), 6 * piece.size());
  EXPECT_EQ(screen(run.terminal), (gallery() / files[0]).string() + "\n");
}

// One real fifteen-second wait: the line counts the seconds to the next
// check, and the progress line of today stays on screen.
TEST_F(StatusLine, TaskPollingShowsTheWaitBetweenChecks) {
  // Both checks answer slowly, so that the line shows them too.
  Reply running = Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"RUNNING"}})");
  running.steps.front().delay_ms = 1200;
  Reply done = Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"SUCCEEDED",)"
                                R"("video_url":")" +
                                    url("/r/clip.mp4") + R"("}})");
  done.steps.front().delay_ms = 1200;
  server.on("GET", "/api/v1/tasks/t-1", running);
  server.on("GET", "/api/v1/tasks/t-1", done);
  server.on("GET", "/r/clip.mp4", Reply::text(200, "video/mp4", "MP4"));
  const TerminalRun run = run_on_terminal(sb, {"task", "t-1", "--wait"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  const auto lines = status_lines(run.terminal);
  EXPECT_TRUE(any_equal(lines, "task RUNNING · 0 s of 600 s · next check in 15 s")) << run.terminal;
  EXPECT_TRUE(any_equal(lines, "task RUNNING · 14 s of 600 s · next check in 1 s")) << run.terminal;
  EXPECT_TRUE(any_equal(lines, "task t-1 · checking")) << run.terminal;
  EXPECT_TRUE(any_equal(lines, "task RUNNING · 15 s of 600 s · checking")) << run.terminal;
  const auto files = sb.files_in(gallery());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(screen(run.terminal), "task t-1: RUNNING — polling again in 15s (0s waited)\n" +
                                      (gallery() / files[0]).string() + "\n");
}

}  // namespace
}  // namespace bb
