// Prompts from standard input ("-") and chat's --file: what reaches the
// request body, and the errors that stop the command before any request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

using Json = nlohmann::json;

// Chat requests go to this path, and SetUp answers them with a stream whose one delta is "ok".
constexpr const char* CHAT_PATH = "/compatible-mode/v1/chat/completions";
// 16 MiB in bytes (16 × 1024 × 1024), the cap named in the error messages; the cases sit at it or
// one byte over it.
constexpr std::size_t CAP = 16777216;

// Chat prints this on standard error with status 2 when it has no prompt.
const std::string CHAT_USAGE =
    "usage: orvik nimbra chat \"<prompt>\" [--model M] [--host intl|asia] [--system S] "
    "[--max-tokens N] [--reasoning-effort L] [--no-think] [--raw|--json]\n";

// SetUp makes every chat request succeed. Tests that expect the command to stop early check that
// server.requests() stays empty.
class PromptInput : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-prompt-test-key";
    server.on("POST", CHAT_PATH, Reply::sse({delta("ok")}));
  }

  // The user message of the one chat request the server saw.
  [[nodiscard]] std::string sent_prompt() const {
    // Requires exactly one request; the user message is the last entry, after any system message.
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    // A marker string keeps the body from being parsed when no request arrived.
    if (requests.empty()) return "<no request>";
    const Json body = Json::parse(requests[0].body);
    return body["messages"].back()["content"].get<std::string>();
  }

  // A file below the sandbox, named relative to the program's working
  // directory, the way a user types it.
  [[nodiscard]] std::string file(const std::string& name, std::string_view content) const {
    // Relative to the sandbox root, so a file written as notes.md is named home/notes.md, the name
    // the headings then show.
    return fs::relative(sb.write(name, content), sb.root()).string();
  }

  FakeServer server;
  Sandbox sb;
};

// Only one final line feed is dropped: "two\n\n" becomes "two\n", and the \r of a CRLF stays.
TEST_F(PromptInput, ChatReadsThePromptFromStandardInput) {
  struct Case {
    const char* name;
    std::string input, prompt;
  } cases[] = {
      {"one final line feed dropped", "Review this diff\n+a\n-b\n", "Review this diff\n+a\n-b"},
      {"only one of two", "two\n\n", "two\n"},
      {"no line feed", "as is", "as is"},
      {"carriage return kept", "crlf\r\n", "crlf\r"},
      {"multi-byte text", "naïve — 漢字\n", "naïve — 漢字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so requests() holds only this case's one request.
    FakeServer fresh;
    fresh.on("POST", CHAT_PATH, Reply::sse({delta("ok")}));
    sb.use_server(fresh.base_url());
    sb.input = c.input;
    // --system puts "Review" first, at index 0, which leaves the prompt from "-" at index 1.
    const Result r = sb.run({"chat", "-", "--system", "Review"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ok\n");
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["messages"][0]["content"], "Review");
    EXPECT_EQ(body["messages"][1]["content"], c.prompt);
  }
}

// Each command sends its prompt to its own path; the JSON pointer names where the prompt sits in
// that body.
TEST_F(PromptInput, MediaCommandsReadThePromptFromStandardInput) {
  // The service refuses each request: only the body matters here.
  const std::string refusal = R"({"code":"Stop","message":"seen"})";
  struct Case {
    std::vector<std::string> args;
    std::string path, pointer;
  } cases[] = {
      {{"image", "-"},
       "/api/v1/services/aigc/image-generation/generation",
       "/input/messages/0/content/0/text"},
      {{"video", "-", "--duration", "5"},
       "/api/v1/services/aigc/video-generation/video-synthesis",
       "/input/prompt"},
      {{"speech", "--voice", "Ethan", "-"},
       "/api/v1/services/aigc/multimodal-generation/generation",
       "/input/text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    FakeServer fresh;
    // A 400 ends the run after the first request, so no polling or download follows.
    fresh.on("POST", c.path, Reply::json(400, refusal));
    sb.use_server(fresh.base_url());
    sb.input = "a lighthouse at dusk\nin fog\n";
    const Result r = sb.run(c.args);
    // A refusal from the service is a runtime error with status 1, and the message names the host,
    // its URL, the code and the text.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvik-nimbra: HTTP 400 from intl (" + fresh.base_url() + "): [Stop] seen\n");
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.path);
    // The final line feed is dropped and the inner one is kept, as for chat.
    EXPECT_EQ(Json::parse(requests[0].body).at(Json::json_pointer(c.pointer)),
              "a lighthouse at dusk\nin fog");
  }
}

// Input that is empty, or empty once its final line feed is dropped, counts as no prompt at all: a
// usage error with status 2 and no request.
TEST_F(PromptInput, EmptyStandardInputIsAMissingPrompt) {
  const std::string speech_usage =
      "usage: orvik nimbra speech \"<text>\" [--model M] [--voice V] [--language L] — voices: ";
  struct Case {
    std::vector<std::string> args;
    std::string input, err_start;
  } cases[] = {
      {{"chat", "-"}, "", CHAT_USAGE},
      {{"chat", "-"}, "\n", CHAT_USAGE},
      {{"image", "-"},
       "",
       "usage: orvik nimbra image \"<prompt>\" [--model M] [--edit FILE]… [--size WxH] [--n N] "
       "[--wait|--submit]\n"},
      {{"video", "-"},
       "",
       "usage: orvik nimbra video \"<prompt>\" [--model M] [--image FILE|URL] [--last-frame "
       "FILE|URL] [--duration N] [--wait|--submit]\n"},
      {{"speech", "-"}, "", speech_usage},
  };
  for (const auto& c : cases) {
    // The byte count tells apart the two chat cases, which have the same arguments.
    SCOPED_TRACE(c.args.front() + " with " + std::to_string(c.input.size()) + " bytes");
    sb.input = c.input;
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the start is checked; the speech usage goes on with its list of voices.
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Broken or oversized input is a runtime error, status 1, with nothing sent.
TEST_F(PromptInput, BadStandardInputIsARuntimeError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {"not UTF-8", {"chat", "-"}, "caf\xe9\n", "orvik-nimbra: standard input is not UTF-8 text\n"},
      {"a cut sequence",
       {"speech", "-"},
       "\xe6\xbc",
       "orvik-nimbra: standard input is not UTF-8 text\n"},
      {"over the cap",
       {"image", "-"},
       std::string(CAP + 1, 'a'),
       "orvik-nimbra: standard input is over the 16 MiB prompt cap\n"},
      {"over the cap with --file -",
       {"chat", "hi", "--file", "-"},
       std::string(CAP, 'a'),
       "orvik-nimbra: the prompt with (standard input) is over the 16 MiB prompt cap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.input = c.input;
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Each --file adds "--- name ---", its content unchanged, and a blank line between parts, in
// command-line order around the prompt. Read through --file, standard input keeps its final line
// feed; as the prompt, it loses it.
TEST_F(PromptInput, FilesFollowThePromptInCommandLineOrder) {
  const std::string notes = file("notes.md", "# Notes\nfirst\n");
  const std::string todo = file("lists/todo.txt", "- buy milk");
  sb.input = "from the pipe\n";
  const Result r =
      sb.run({"chat", "--file", notes, "Summarise these", "--file", "-", "--file", todo});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent_prompt(),
            "Summarise these\n\n--- home/notes.md ---\n# Notes\nfirst\n\n\n"
            "--- (standard input) ---\nfrom the pipe\n\n\n"
            "--- home/lists/todo.txt ---\n- buy milk");
}

// The prompt read from "-" loses its line feed; the empty file still adds its heading, with
// nothing after it.
TEST_F(PromptInput, StandardInputPromptWithFiles) {
  const std::string empty = file("empty.txt", "");
  sb.input = "Explain\n";
  const Result r = sb.run({"chat", "-", "--file", empty, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sent_prompt(), "Explain\n\n--- home/empty.txt ---\n");
}

TEST_F(PromptInput, FileErrorsComeBeforeAnyKeyOrRequest) {
  const std::string good = file("good.md", "fine");
  const std::string latin1 = file("latin1.txt", "caf\xe9");
  // CAP - 20 bytes is under the cap by itself; the prompt and the heading add more than 20 bytes
  // and take the whole over it.
  const std::string big = file("big.txt", std::string(CAP - 20, 'x'));
  sb.write("folder/inside.txt", "x");
  // Mode 0000: nobody but root can read it.
  sb.write("locked.txt", "secret", 0000);
  // Without a key the command would fail with the missing-key message: the
  // file errors are reported first.
  sb.env.erase("DASHSCOPE_API_KEY");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"missing file",
       {"chat", "hi", "--file", good, "--file", "missing.md"},
       1,
       "orvik-nimbra: cannot read missing.md: No such file or directory\n"},
      {"a directory",
       {"chat", "hi", "--file", "home/folder"},
       1,
       "orvik-nimbra: cannot read home/folder: Is a directory\n"},
      {"not UTF-8",
       {"chat", "hi", "--file", latin1},
       1,
       "orvik-nimbra: home/latin1.txt is not UTF-8 text\n"},
      {"over the cap with its heading",
       {"chat", "a prompt", "--file", big},
       1,
       "orvik-nimbra: the prompt with home/big.txt is over the 16 MiB prompt cap\n"},
      {"standard input twice",
       {"chat", "-", "--file", "-"},
       2,
       "standard input can be read only once — give - either as the prompt or to one --file\n"},
      {"--file - twice",
       {"chat", "hi", "--file", "-", "--file", "-"},
       2,
       "standard input can be read only once — give - either as the prompt or to one --file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Root reads any file: the permission case only holds for other users.
  if (::geteuid() != 0) {
    const Result r = sb.run({"chat", "hi", "--file", "home/locked.txt"});
    EXPECT_EQ(r.err, "orvik-nimbra: cannot read home/locked.txt: Permission denied\n");
  }
  EXPECT_TRUE(server.requests().empty());
}

// A missing prompt is still reported first, and --file's value is never
// taken for the prompt.
TEST_F(PromptInput, FileValuesAreNotPrompts) {
  const std::string notes = file("notes.md", "n");
  const Result none = sb.run({"chat", "--file", notes});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, CHAT_USAGE);
  // missing.md is not reported as unreadable, because the missing prompt is checked first.
  const Result missing = sb.run({"chat", "--file", "missing.md"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, CHAT_USAGE);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace bb
