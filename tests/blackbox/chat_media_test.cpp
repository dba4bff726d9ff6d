// chat with attachments and answer options against the fake server: the
// exact request bodies, every refusal before a key is looked up, an omni
// stream, the reasoning shown or not, and the token counts on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/bytes.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "terminal.hpp"

namespace bb {
namespace {

using Json = nlohmann::ordered_json;
using test_bytes::base64;
using test_bytes::random_bytes;

// Every chat test registers its scripted reply on this path, and the tests expect each request to
// arrive here.
constexpr const char* CHAT_PATH = "/compatible-mode/v1/chat/completions";
// SetUp puts this key in the environment, and the tests check that the Authorization header is
// "Bearer " followed by it.
constexpr const char* KEY = "sk-media-test-key";
// The largest file whose Base64 text fits the 10 MiB inline limit.
constexpr std::size_t INLINE_MAX_FILE = 7864320;

// With indent -1 the dump is one line with no spaces between tokens, and ensure_ascii false leaves
// non-ASCII bytes as they are. Because the type is ordered_json, members keep the order they were
// inserted in. Every expected body must therefore be built in the order the program writes its
// members.
std::string compact(const Json& doc) { return doc.dump(-1, ' ', false); }

// A thinking model's stream, as the service sends it: the first chunk's
// content is null, reasoning comes with content null, then the text (with
// an omni model's audio beside it), then the usage in a chunk without
// choices.
Reply thinking_stream() {
  // The opening chunk has content null and an empty reasoning_content. Every test that uses this
  // stream expects "Blue.\n", so neither field may add anything to the answer.
  const std::string opening =
      R"(data: {"choices":[{"delta":{"content":null,"role":"assistant","reasoning_content":""},)"
      R"("index":0,"finish_reason":null}],"object":"chat.completion.chunk"})";
  const std::string reasoning =
      R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":"Look at\nthe )"
      R"(\u001b[2Jsky"},"index":0}]})";
  const std::string more_reasoning =
      R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":"."},"index":0}]})";
  // What an omni model sends beside the text when speech is asked for.
  const std::string audio =
      R"(data: {"choices":[{"delta":{"audio":{"data":"UklGRg==","expires_at":1,"id":"a-1"}},)"
      R"("index":0}]})";
  // This chunk ends the text with "." and carries finish_reason "stop", which the --json
  // provenance reports.
  const std::string last_text =
      R"(data: {"choices":[{"delta":{"content":"."},"finish_reason":"stop","index":0}]})";
  // The usage arrives in a chunk with an empty choices array. Its counts 12, 34 and 20 reappear in
  // the provenance and in the terminal's token line.
  const std::string usage =
      R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34,)"
      R"("completion_tokens_details":{"reasoning_tokens":20}}})";
  // Text deltas "Blue" and "." join into "Blue.". The audio chunk sits between them, and since the
  // tests expect exactly "Blue.\n", it must not add to the printed text.
  return Reply::sse(
      {opening, reasoning, more_reasoning, delta("Blue"), audio, last_text, usage, "data: [DONE]"});
}

// A sparse file of zeros: no disk space, however large.
fs::path sparse(const fs::path& path, std::size_t size) {
  // O_TRUNC lets a rerun reuse the same name, and ftruncate extends the empty file to the size
  // asked for. EXPECT is used instead of ASSERT because gtest's ASSERT macros need a function
  // returning void.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // The path is returned so a call can sit inline in an argument list.
  return path;
}

// Each test gets its own FakeServer and Sandbox. The sandbox is aimed at that server with a key
// already set, so a test only scripts replies and runs the program.
class ChatMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }

  // The one user message of `model` with these content parts, streamed.
  static std::string body_with(const std::string& model, Json content) {
    // Member order here is model, messages, stream true, then stream_options with include_usage.
    // This matches a streamed request that has no other options. The --raw test builds its own
    // body because it has no stream_options and sends stream false.
    Json body = {{"model", model},
                 {"messages", Json::array({{{"role", "user"}, {"content", std::move(content)}}})},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}}};
    return compact(body);
  }

  FakeServer server;
  Sandbox sb;
};

// Attachments are sent as content parts in the order their options appear on the command line,
// even when --model sits between them. The text part always comes last.
TEST_F(ChatMedia, AttachmentsGoBeforeTheTextInCommandLineOrder) {
  // 70001 is not a multiple of 3 (3 × 23333 + 2), so this clip's Base64 ends with padding. An
  // encoder that mishandles the final partial group would change the body.
  const std::string clip = random_bytes(70001, 1);
  const std::string photo = random_bytes(2, 2);
  const std::string voice = random_bytes(3, 3);
  // The upper-case ".MP4" is expected to give video/mp4, so the extension is matched without
  // regard to case. Likewise ".jpeg" gives image/jpeg.
  const std::string clip_path = sb.write("clip.MP4", clip).string();
  const std::string photo_path = sb.write("photo.jpeg", photo).string();
  const std::string voice_path = sb.write("voice.wav", voice).string();
  const auto text = [](const char* t) { return Json{{"type", "text"}, {"text", t}}; };
  const auto image = [](const std::string& url) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
  };
  const auto video = [](const std::string& url) {
    return Json{{"type", "video_url"}, {"video_url", {{"url", url}}}};
  };
  // An audio part carries its data and its format separately. For a file the data is a data URL
  // and the format comes from the file's extension.
  const auto audio = [](const std::string& data, const char* format) {
    return Json{{"type", "input_audio"}, {"input_audio", {{"data", data}, {"format", format}}}};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {"pictures and video, URLs and files",
       {"chat", "what happens?", "--image", "https://example.com/a.png", "--video", clip_path,
        "--model", "qwen3-vl-plus", "--image", photo_path, "--video",
        "http://example.com/v.webm?x=1"},
       body_with("qwen3-vl-plus",
                 Json::array({image("https://example.com/a.png"),
                              video("data:video/mp4;base64," + base64(clip)),
                              image("data:image/jpeg;base64," + base64(photo)),
                              video("http://example.com/v.webm?x=1"), text("what happens?")}))},
      {"an audio file on an omni model",
       {"chat", "who speaks?", "--model", "qwen3-omni-flash", "--audio", voice_path},
       body_with("qwen3-omni-flash",
                 Json::array({audio("data:audio/wav;base64," + base64(voice), "wav"),
                              text("who speaks?")}))},
      {"audio by URL: the format from its path",
       {"chat", "who speaks?", "--model", "qwen3-omni-flash", "--audio",
        "https://example.com/talk.MP3?sig=a.b#t"},
       body_with("qwen3-omni-flash",
                 Json::array({audio("https://example.com/talk.MP3?sig=a.b#t", "mp3"),
                              text("who speaks?")}))},
  };
  // Each case uses a fresh server, so requests() holds only that case's one request. The sandbox
  // is switched to the fresh server before running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fresh;
    // Every case answers with the thinking stream. The "Blue.\n" check therefore also shows that
    // reasoning stays hidden by default and that audio deltas are not printed.
    fresh.on("POST", CHAT_PATH, thinking_stream());
    sb.use_server(fresh.base_url());
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Blue.\n");
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
    // Content-Length must equal the exact byte size of the body that was sent.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + KEY);
  }
}

// With --raw the request has stream false and no stream_options. The answer is printed pretty,
// with two-space indentation, instead of as text.
TEST_F(ChatMedia, RawSendsTheAttachmentsInItsOneRequest) {
  const std::string photo = random_bytes(4, 4);
  const std::string path = sb.write("p.webp", photo).string();
  server.on("POST", CHAT_PATH, Reply::json(200, R"({"id":"c-1"})"));
  const Result r = sb.run({"chat", "q", "--model", "qwen-vl-max", "--image", path, "--raw"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Pretty printing of the server's compact {"id":"c-1"}.
  EXPECT_EQ(r.out, "{\n  \"id\": \"c-1\"\n}\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json content = Json::array(
      {{{"type", "image_url"}, {"image_url", {{"url", "data:image/webp;base64," + base64(photo)}}}},
       {{"type", "text"}, {"text", "q"}}});
  EXPECT_EQ(requests[0].body,
            compact({{"model", "qwen-vl-max"},
                     {"messages", Json::array({{{"role", "user"}, {"content", content}}})},
                     {"stream", false}}));
  // No Accept header is sent here. A streamed request sends text/event-stream (see the chat
  // tests).
  EXPECT_EQ(requests[0].header("Accept"), std::nullopt);
}

// Exit status 2 covers usage problems: model capabilities, conflicting options and bad schemas.
// Status 1 covers files that cannot be read or attached. In every case stdout is empty and the
// server sees no request.
TEST_F(ChatMedia, RefusalsComeBeforeAnyKeyOrRequest) {
  const std::string notes = sb.write("notes.txt", "x").string();
  const std::string bare = sb.write("picture", "x").string();
  const std::string list = sb.write("list.json", "[1]").string();
  // This file is never written, so reading it fails with ENOENT.
  const std::string missing = (sb.home() / "missing.png").string();
  // The models named as readers of pictures and video, in the order the refusal messages list
  // them.
  const std::string vision =
      "qwen3-vl-plus, qwen3-vl-flash, qwen-vl-max, qvq-max, qwen3-omni-flash";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"a model that reads no video",
       {"chat", "q", "--video", "https://example.com/v.mp4"},
       2,
       "model qwen3.8-max does not read video — --video needs one of: " + vision + "\n"},
      {"a model that reads no audio, before its file is looked at",
       {"chat", "q", "--model", "qwen3-vl-flash", "--audio", missing},
       2,
       "model qwen3-vl-flash does not read audio — --audio needs one of: qwen3-omni-flash\n"},
      {"a model that reads no pictures",
       {"chat", "q", "--model", "kimi-k3", "--image", missing},
       2,
       "model kimi-k3 does not read pictures — --image needs one of: " + vision + "\n"},
      {"omni: one attachment per message",
       {"chat", "q", "--model", "qwen3-omni-flash", "--image", "https://example.com/a.png",
        "--audio", "https://example.com/a.mp3"},
       2,
       "model qwen3-omni-flash reads one picture, video or audio per message — got 2\n"},
      {"omni: streamed only",
       {"chat", "q", "--model", "qwen3-omni-flash", "--raw"},
       2,
       "model qwen3-omni-flash answers only as a stream — drop --raw (--json collects the "
       "streamed answer)\n"},
      {"schema and json-object together",
       {"chat", "json", "--schema", "{}", "--json-object"},
       2,
       "--schema and --json-object ask for different answers — give one of them\n"},
      {"a schema that is not an object",
       {"chat", "q", "--schema", "[true]"},
       2,
       "--schema needs a JSON object, got array\n"},
      {"a schema file that is not an object",
       {"chat", "q", "--schema", "@" + list},
       2,
       "--schema @" + list + " needs a JSON object, got array\n"},
      {"a schema that is not JSON",
       {"chat", "q", "--schema", "{"},
       2,
       "--schema is not JSON: " + json_says("{") + "\n"},
      {"json-object without the word",
       {"chat", "list three colours", "--json-object", "--system", "be brief"},
       2,
       "--json-object needs the word JSON in the prompt or the system message — the service "
       "refuses the request otherwise\n"},
      {"an unreadable file",
       {"chat", "q", "--model", "qwen-vl-max", "--image", missing},
       1,
       "orvik-nimbra: cannot read " + missing + ": No such file or directory\n"},
      {"a missing schema file",
       {"chat", "q", "--schema", "@" + missing},
       1,
       "orvik-nimbra: cannot read " + missing + ": No such file or directory\n"},
      {"a type the service does not take",
       {"chat", "q", "--model", "qvq-max", "--video", notes},
       1,
       "orvik-nimbra: cannot attach " + notes +
           ": the service takes no .txt file as a video (video: mp4, avi, mkv, mov, flv, wmv)\n"},
      {"no extension",
       {"chat", "q", "--model", "qvq-max", "--image", bare},
       1,
       "orvik-nimbra: cannot attach " + bare +
           ": without an extension its type is unknown (pictures: png, jpg, webp, gif, bmp, "
           "tiff)\n"},
      {"audio by URL without a format",
       {"chat", "q", "--model", "qwen3-omni-flash", "--audio",
        "https://example.com/stream?f=a.mp3"},
       1,
       "orvik-nimbra: cannot attach https://example.com/stream?f=a.mp3: its path names no audio "
       "type the service takes (audio: mp3, wav, aac, amr, flac, m4a, ogg, opus)\n"},
      // A file over the inline limit once encoded goes through the temporary
      // storage (tests/blackbox/storage_test.cpp).
  };
  // Each expected message thereby shows that its check runs before the key is resolved.
  sb.env.erase("DASHSCOPE_API_KEY");  // a check after the key would fail on it instead
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Across all cases, not one request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// Options are appended after stream_options in a fixed order: enable_thinking, enable_search with
// search_options, then response_format. A schema is wrapped with name "answer" and strict true,
// whether it is given inline or read from a file with "@".
TEST_F(ChatMedia, SearchAndStructuredAnswerOptionsInBodyOrder) {
  const std::string schema_file =
      sb.write("s.json", R"({"type":"object","properties":{"n":{"type":"integer"}}})").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tail;  // the body after "stream_options"
  } cases[] = {
      {"search",
       {"chat", "q", "--search"},
       R"(,"enable_search":true,"search_options":{"forced_search":true}})"},
      {"schema text, after the other options",
       {"chat", "q", "--schema", R"({"type":"object","required":[]})", "--no-think", "--search"},
       R"(,"enable_thinking":false,"enable_search":true,"search_options":{"forced_search":true},)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"answer","schema":)"
       R"({"type":"object","required":[]}},"strict":true}})"},
      {"schema file",
       {"chat", "q", "--schema", "@" + schema_file},
       R"(,"response_format":{"type":"json_schema","json_schema":{"name":"answer","schema":)"
       R"({"type":"object","properties":{"n":{"type":"integer"}}}},"strict":true}})"},
      {"json object, the word in any case",
       {"chat", "q", "--json-object", "--system", "Answer in Json."},
       R"(,"response_format":{"type":"json_object"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fresh;
    // The reply is the delta "{}", so each run prints "{}\n" and the test can focus on the request
    // body.
    fresh.on("POST", CHAT_PATH, Reply::sse({delta("{}")}));
    sb.use_server(fresh.base_url());
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{}\n");
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // Only the part of the body after stream_options is compared, so the cases need not repeat
    // model and messages.
    const std::string head = R"("stream_options":{"include_usage":true})";
    const auto at = body.find(head);
    // ASSERT stops the case when the marker is missing, before substr could be called with npos
    // plus an offset.
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_EQ(body.substr(at + head.size()), c.tail);
  }
}

// Reasoning is shown only with --show-reasoning. As text it goes to standard error, with controls
// escaped, followed by a blank line. With --json it becomes a "reasoning" member placed right
// after "text". Without the flag, output is identical to the default.
TEST_F(ChatMedia, ReasoningShownOnlyWhenAskedFor) {
  server.on("POST", CHAT_PATH, thinking_stream());
  // This is the shared JSON tail. Model and host come from the run, the key source names the
  // variable that supplied the key, and finish_reason and usage are copied from the stream.
  const std::string provenance =
      R"("model":"qvq-max","host":"intl","key_source":"env:DASHSCOPE_API_KEY",)"
      R"("finish_reason":"stop","usage":{"prompt_tokens":12,"completion_tokens":34,)"
      R"("completion_tokens_details":{"reasoning_tokens":20}}})"
      "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"not asked: nothing changes", {"chat", "q", "--model", "qvq-max"}, "Blue.\n", ""},
      {"asked: on standard error, then a blank line",
       {"chat", "q", "--model", "qvq-max", "--show-reasoning"},
       "Blue.\n",
       "Look at\nthe \\u{1b}[2Jsky.\n\n"},
      {"json, not asked",
       {"chat", "q", "--model", "qvq-max", "--json"},
       R"({"text":"Blue.",)" + provenance,
       ""},
      {"json, asked: a member after the text",
       {"chat", "q", "--model", "qvq-max", "--json", "--show-reasoning"},
       R"({"text":"Blue.","reasoning":"Look at\nthe \u001b[2Jsky.",)" + provenance,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Token counts from the usage chunk are written only when standard error is a terminal. They
// appear dimmed, as "12 in · 34 out (20 reasoning)".
TEST_F(ChatMedia, TokenCountsOnATerminalOnly) {
  server.on("POST", CHAT_PATH, thinking_stream());
  sb.env["TERM"] = "xterm";
  sb.env["ORVIK_NIMBRA_PROGRESS"] = "0";  // the status line is tested elsewhere
  // Standard output is a pipe here, so the answer and the terminal's output are captured
  // separately.
  const TerminalRun plain = run_on_terminal(sb, {"chat", "q"}, Stdout::Pipe);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "Blue.\n");
  // ESC[2m starts faint text and ESC[22m returns to normal intensity.
  EXPECT_EQ(plain.terminal, "\x1b[2mtokens: 12 in · 34 out (20 reasoning)\x1b[22m\n");

  const TerminalRun shown = run_on_terminal(sb, {"chat", "q", "--show-reasoning"}, Stdout::Pipe);
  EXPECT_EQ(shown.out, "Blue.\n");
  // Each reasoning delta is dimmed on its own: first "Look at\nthe …sky", then ".". The ESC inside
  // is shown escaped. A blank line follows, then the token line.
  EXPECT_EQ(shown.terminal,
            "\x1b[2mLook at\nthe \\u{1b}[2Jsky\x1b[22m\x1b[2m.\x1b[22m\n\n"
            "\x1b[2mtokens: 12 in · 34 out (20 reasoning)\x1b[22m\n");

  // Run without a terminal, standard error stays empty, so the token line is written only to a
  // terminal.
  const Result piped = sb.run({"chat", "q"});
  EXPECT_EQ(piped.out, "Blue.\n");
  EXPECT_EQ(piped.err, "");
}

// Wraps the binary in an address-space cap, which memcheck cannot run under.
class ChatMediaNoMemcheck : public ChatMedia {};

// Base64 of 7864320 bytes is 7864320 / 3 × 4 = 10485760 bytes, exactly 10 MiB. Twenty such files
// pass only if the program never holds all of their encodings at once under the 256 MiB cap.
TEST_F(ChatMediaNoMemcheck, TwentyVideosAtTheInlineLimitFitInAQuarterGiBAddressSpace) {
  // Held whole, their Base64 texts alone would take 200 MiB.
  std::vector<std::string> args = {"chat", "p", "--model", "qwen3-vl-plus"};
  // Each file gets its own --video option and a distinct name, zero0.mp4 through zero19.mp4.
  for (int i = 0; i < 20; ++i)
    args.insert(
        args.end(),
        {"--video",
         sparse(sb.root() / ("zero" + std::to_string(i) + ".mp4"), INLINE_MAX_FILE).string()});
  server.on("POST", CHAT_PATH, Reply::sse({delta("ok")}));
  // 256 << 20 is 268435456 bytes, which is 256 MiB.
  const Result r = sb.run_capped(args, std::size_t{256} << 20, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ok\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The simple dump, with a short stand-in for each data URL put back.
  const std::string url = "data:video/mp4;base64," + base64(std::string(INLINE_MAX_FILE, '\0'));
  Json content = Json::array();
  for (int i = 0; i < 20; ++i)
    content.push_back({{"type", "video_url"}, {"video_url", {{"url", "URL"}}}});
  content.push_back({{"type", "text"}, {"text", "p"}});
  const std::string frame = body_with("qwen3-vl-plus", content);
  std::string want;
  // This splices the real URL in place of each placeholder. Each "\"URL\"" (5 characters) is
  // found, the text before it is copied, the quoted data URL is appended, and the search resumes 5
  // characters later.
  for (std::size_t at = 0;;) {
    const auto next = frame.find("\"URL\"", at);
    // When no placeholder is left, next is npos and the whole remainder is appended.
    want.append(frame, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    want += '"' + url + '"';
    at = next + 5;
  }
  // Sizes are compared first so a mismatch gives a short, readable failure.
  EXPECT_EQ(requests[0].body.size(), want.size());
  EXPECT_TRUE(requests[0].body == want);  // not EXPECT_EQ: 200 MiB would be printed
}

}  // namespace
}  // namespace bb
