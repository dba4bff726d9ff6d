// A hostile server's text on its way to the terminal: escape sequences,
// backspace, carriage returns, C1 controls and DEL in error answers, task
// answers, task ids and model ids are written escaped in every message and
// text line, while JSON output carries the raw text (JSON escapes it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-controls-1234";  // 16 characters
constexpr const char* TASK = "/api/v1/tasks/t-1";
constexpr const char* VIDEO = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr const char* SPEECH = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr const char* CHAT = "/compatible-mode/v1/chat/completions";
constexpr const char* MODELS = "/compatible-mode/v1/models";
constexpr const char* PROBE = "/api/v1/tasks/";

// Sets the window title, clears the screen, backs up, returns the cursor,
// opens a C1 control sequence and deletes; the tab is harmless and stays.
const std::string HOSTILE =
    "a\x1b]0;pwned\x07\x1b[2J\b\r\xc2\x9b"
    "1m\x7f\tz";
// The same text inside a JSON string, as the server sends it and as JSON
// output writes it: controls below U+0020 escaped, DEL and C1 raw.
const std::string HOSTILE_JSON =
    "a\\u001b]0;pwned\\u0007\\u001b[2J\\b\\r\xc2\x9b"
    "1m\x7f\\tz";
// The text as messages and lines show it.
const std::string SHOWN = "a\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{8}\\r\\u{9b}1m\\u{7f}\tz";

const std::string LIVE_LEGEND =
    "Note: this listing is the compatible-mode surface. The DashScope-native video models do not "
    "appear here at all, so an absence is not proof a model is unserved — check those with "
    "`models --kind video`.\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// "{H}" stands for the hostile text in JSON, "{R}" for the text itself,
// "{S}" for its shown form and "{base}" for the fake server.
struct Texts {
  std::string base;
  [[nodiscard]] std::string operator()(std::string t) const {
    t = replace_all(std::move(t), "{H}", HOSTILE_JSON);
    t = replace_all(std::move(t), "{R}", HOSTILE);
    t = replace_all(std::move(t), "{S}", SHOWN);
    return replace_all(std::move(t), "{base}", base);
  }
};

// The name column of a status line.
std::string padded(const std::string& name) { return name + std::string(28 - name.size(), ' '); }

// A control character that could act on a terminal: C0 but tab and line
// feed, DEL, or a C1 control.
bool has_raw_control(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

class ControlChars : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }
  FakeServer server;
  Sandbox sb;
};

TEST_F(ControlChars, ServerTextIsEscapedInEveryMessageAndLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string method, target;
    int status;
    std::string content_type, body;  // "{H}" or "{R}" is the hostile text
    int exit;
    std::string out, err;  // "{S}" is the shown text, "{base}" the server
  } cases[] = {
      {"error code, message and request id",
       {"task", "t-1"},
       "GET",
       TASK,
       400,
       "application/json",
       R"({"code":"Bad{H}","message":"no{H}","request_id":"r{H}"})",
       1,
       "",
       "orvik-nimbra: HTTP 400 from intl ({base}): [Bad{S}] no{S} (request_id r{S})\n"},
      {"first line of an HTML error",
       {"task", "t-1"},
       "GET",
       TASK,
       502,
       "text/html",
       "<h1>{R}</h1>\r\n<p>\x1b[2J</p>",
       1,
       "",
       "orvik-nimbra: HTTP 502 from intl ({base}): <h1>{S}</h1>\n"},
      {"failed task's code and message",
       {"task", "t-1"},
       "GET",
       TASK,
       200,
       "application/json",
       R"({"output":{"task_id":"t{H}","task_status":"FAILED","code":"C{H}","message":"M{H}"}})",
       1,
       "",
       "orvik-nimbra: task t{S} FAILED: [C{S}] M{S}\n"},
      {"running task's resume line",
       {"task", "t-1"},
       "GET",
       TASK,
       200,
       "application/json",
       R"({"output":{"task_id":"t{H}","task_status":"RUNNING"}})",
       0,
       "task t{S}: RUNNING — resume with: orvik nimbra task t{S} --wait\n",
       ""},
      {"submit and resume lines",
       {"video", "a storm"},
       "POST",
       VIDEO,
       200,
       "application/json",
       R"({"output":{"task_id":"v{H}","task_status":"P{H}"}})",
       0,
       "task v{S} submitted (P{S}) — model wan2.6-t2v on host intl\n"
       "resume: orvik nimbra task v{S} --wait\n",
       ""},
      {"submit answer without a task id",
       {"video", "a storm"},
       "POST",
       VIDEO,
       200,
       "application/json",
       R"({"output":{"task_status":"{H}"}})",
       1,
       "",
       // Compact JSON escapes the controls below U+0020 itself.
       "orvik-nimbra: no task_id in submit answer: "
       "{\"output\":{\"task_status\":\"a\\u001b]0;pwned\\u0007\\u001b[2J\\b\\r\\u{9b}1m\\u{7f}"
       "\\tz\"}}\n"},
      {"answer without an audio url",
       {"speech", "hi"},
       "POST",
       SPEECH,
       200,
       "application/json",
       R"({"output":{"x":"{H}"}})",
       1,
       "",
       "orvik-nimbra: no audio url in answer: "
       "{\"output\":{\"x\":\"a\\u001b]0;pwned\\u0007\\u001b[2J\\b\\r\\u{9b}1m\\u{7f}\\tz\"}}\n"},
      {"served model ids",
       {"models", "--live"},
       "GET",
       MODELS,
       200,
       "application/json",
       R"({"data":[{"id":"qwen3.8-max"},{"id":"m{H}"}]})",
       0,
       "served by intl right now (2 models)\n+ m{S}\n  qwen3.8-max\n\n"
       "+ = served but not in this module's catalog (1 of 2).\n" +
           LIVE_LEGEND,
       ""},
      {"status failure reason",
       {"status"},
       "GET",
       PROBE,
       400,
       "application/json",
       R"({"code":"E{H}","message":"M{H}","request_id":"r{H}"})",
       0,
       "host    " + padded("intl") +
           " key present (from env:DASHSCOPE_API_KEY, 16 chars) — UNREACHABLE: HTTP 400 from "
           "intl ({base}): [E{S}] M{S} (request_id r{S})\n"
           "host    " +
           padded("asia") + " no key — set DASHSCOPE_API_KEY\n",
       ""},
      {"in-stream chat error",
       {"chat", "hi"},
       "POST",
       CHAT,
       200,
       "text/event-stream",
       "data: {\"error\":{\"message\":\"{H}\"}}\n\n",
       1,
       "",
       "orvik-nimbra: HTTP 200 from intl ({base}): stream error: {S}\n"},
  };
  const Texts t{server.base_url()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(c.method, c.target, Reply::text(c.status, c.content_type, t(c.body)));
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, t(c.out));
    EXPECT_EQ(r.err, t(c.err));
    EXPECT_FALSE(has_raw_control(r.out + r.err));
  }
}

// The JSON reader's description of a broken answer quotes the bytes it
// stopped at; whatever its words, no control reaches the terminal.
TEST_F(ControlChars, NotJsonReasonCarriesNoControls) {
  server.on("GET", TASK, Reply::text(200, "application/json", "\"a\x7f\xc2\x9b"));
  const Result r = sb.run({"task", "t-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("orvik-nimbra: answer from intl was not JSON: Failed to read JSON: "))
      << r.err;
  EXPECT_FALSE(has_raw_control(r.err)) << r.err;
}

// JSON output is the service's text, raw; JSON escapes the controls below
// U+0020 and leaves DEL and C1 as they are.
TEST_F(ControlChars, JsonOutputCarriesTheRawText) {
  using Json = nlohmann::ordered_json;
  const Texts t{server.base_url()};
  server.on("GET", TASK,
            Reply::json(200, t(R"({"output":{"task_id":"t{H}","task_status":"RUNNING"}})")));
  const Result task = sb.run({"task", "t-1", "--json"});
  EXPECT_EQ(task.status, 0);
  EXPECT_EQ(task.out, t(R"({"output":{"task_id":"t{H}","task_status":"RUNNING"}})") + "\n");

  server.on("POST", VIDEO,
            Reply::json(200, t(R"({"output":{"task_id":"v{H}","task_status":"PENDING"}})")));
  const Result submit = sb.run({"video", "a storm", "--json"});
  EXPECT_EQ(submit.status, 0);
  EXPECT_EQ(submit.out,
            t(R"({"task_id":"v{H}","task_status":"PENDING","model":"wan2.6-t2v","host":"intl",)"
              R"("resume":"orvik nimbra task v{H} --wait","request_id":null})") +
                "\n");

  server.on("GET", MODELS, Reply::json(200, t(R"({"data":[{"id":"m{H}"}]})")));
  const Result live = sb.run({"models", "--live", "--json"});
  EXPECT_EQ(live.status, 0);
  EXPECT_NE(live.out.find(t(R"("served":["m{H}"],"not_in_catalog":["m{H}"])")), std::string::npos)
      << live.out;
  EXPECT_EQ(Json::parse(live.out)["served"][0], "m" + HOSTILE);

  server.on("POST", CHAT,
            Reply::sse({t(R"(data: {"choices":[{"delta":{"content":"{H}"}}]})"), "data: [DONE]"}));
  const Result chat = sb.run({"chat", "hi", "--json"});
  EXPECT_EQ(chat.status, 0);
  EXPECT_TRUE(chat.out.starts_with(t(R"({"text":"{H}","model":)"))) << chat.out;
  EXPECT_EQ(Json::parse(chat.out)["text"], HOSTILE);

  // A status reason is the error message as the text report shows it.
  server.on("GET", PROBE, Reply::json(400, t(R"({"code":"E{H}","message":"M{H}"})")));
  const Result status = sb.run({"status", "--json", "--host", "intl"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(Json::parse(status.out)["hosts"][0]["probe"]["reason"],
            t("HTTP 400 from intl ({base}): [E{S}] M{S}"));
}

}  // namespace
}  // namespace bb
