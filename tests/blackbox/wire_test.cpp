// The wire as the commands see it: headers sent, answers in odd shapes
// (gzip, redirects, cut short, oversized, slow), downloads, the event
// stream, and log records that never show the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-wire-secret-4242";
constexpr const char* PROBE = "/api/v1/tasks/";
constexpr const char* CHAT = "/compatible-mode/v1/chat/completions";
constexpr const char* SPEECH = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr const char* INTL_LINE =
    "host    intl                         key present (from env:DASHSCOPE_API_KEY, 19 chars) — ";

std::string sse_head(const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + extra +
         "Connection: close\r\n\r\n";
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }

  // The probe's report for the intl host, the line(s) after the key part.
  std::string probe_outcome() {
    const Result r = sb.run({"status", "--host", "intl"}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = INTL_LINE;
    if (!r.out.starts_with(head) || !r.out.ends_with("\n")) return "unexpected: " + r.out;
    return r.out.substr(head.size(), r.out.size() - head.size() - 1);
  }

  std::string head(int status) const {
    return "UNREACHABLE: HTTP " + std::to_string(status) + " from intl (" + server.base_url() +
           "): ";
  }

  // A speech answer whose audio lives at this URL.
  Reply speech_answer(const std::string& url) const {
    return Reply::json(200, R"({"output":{"audio":{"url":")" + url + R"("}},"request_id":"r"})");
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(Wire, ProbeAnswersInEveryShape) {
  const std::string long_body(10 * 1024 * 1024 + 1, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"gzip answer",
       Reply::text(200, "application/json", gzip(R"({"output":{}})"),
                   {{"Content-Encoding", "gzip"}}),
       "reachable (authorized)"},
      {"gzip error answer",
       Reply::text(403, "application/json", gzip(R"({"code":"Throttled","message":"later"})"),
                   {{"Content-Encoding", "gzip"}}),
       head(403) + "[Throttled] later"},
      {"error body past 10 MiB is unreadable", Reply::text(500, "text/plain", long_body),
       head(500)},
      {"error body cut short",
       Reply::raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"message\""),
       head(500)},
      {"invalid UTF-8 in an error body", Reply::text(500, "text/plain", "bad \xff byte\nmore"),
       head(500) + "bad \xef\xbf\xbd byte"},
      {"empty success body", Reply::json(200, ""),
       "UNREACHABLE: answer from intl was not JSON: Failed to read JSON: " + json_says("")},
      {"success body cut short",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"output\":"),
       "UNREACHABLE: answer from intl was not JSON: transfer closed with 90 bytes remaining to "
       "read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", PROBE, c.reply);
    EXPECT_EQ(probe_outcome(), c.want);
  }
}

TEST_F(Wire, RedirectsAreFollowedABoundedNumberOfTimesAndOnlyToHttp) {
  server.on("GET", PROBE, Reply::json(302, "{}", {{"Location", "/api/v1/moved"}}));
  server.on("GET", "/api/v1/moved", Reply::json(200, "{}"));
  EXPECT_EQ(probe_outcome(), "reachable (authorized)");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/v1/moved");

  // The key stays with the host it was resolved for.
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/away";
  server.on("GET", PROBE, Reply::json(307, "{}", {{"Location", elsewhere}}));
  server.on("GET", "/away", Reply::json(200, "{}"));
  EXPECT_EQ(probe_outcome(), "reachable (authorized)");
  const auto moved = server.requests();
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[3].target, "/away");
  EXPECT_EQ(moved[3].header("Authorization"), std::nullopt);

  server.on("GET", PROBE, Reply::json(302, "{}", {{"Location", PROBE}}));
  EXPECT_EQ(probe_outcome(), "UNREACHABLE: transport to intl: Maximum (5) redirects followed");

  server.on("GET", PROBE, Reply::json(302, "{}", {{"Location", "file:///etc/passwd"}}));
  EXPECT_EQ(probe_outcome(),
            "UNREACHABLE: transport to intl: Protocol \"file\" not supported or disabled in "
            "libcurl");
}

TEST_F(Wire, ProxyFromTheEnvironment) {
  // Nothing listens at the host itself; the proxy answers for it.
  sb.use_server("http://127.0.0.1:9");
  sb.env["http_proxy"] = server.base_url();
  server.on("GET", "http://127.0.0.1:9/api/v1/tasks/", Reply::json(200, "{}"));
  EXPECT_EQ(probe_outcome(), "reachable (authorized)");
  // Credentials in the proxy URL stay out of the log.
  sb.env["http_proxy"] = "http://user:proxysecret@127.0.0.1:" + std::to_string(server.port());
  sb.env["ORVIK_NIMBRA_LOG"] = "trace";
  const Result logged = sb.run({"status", "--host", "intl"});
  EXPECT_EQ(logged.status, 0);
  EXPECT_NE(logged.err.find("[TRACE nimbra::wire::http] > Proxy-Authorization: Basic [redacted]\n"),
            std::string::npos)
      << logged.err;
  EXPECT_NE(logged.err.find("[DEBUG nimbra::wire::curl] Uses proxy env variable http_proxy == "
                            "'http://[redacted]@127.0.0.1:" +
                            std::to_string(server.port()) + "'\n"),
            std::string::npos)
      << logged.err;
  EXPECT_EQ(logged.err.find("proxysecret"), std::string::npos);
  EXPECT_EQ(logged.err.find("dXNlcjpwcm94eXNlY3JldA=="), std::string::npos);
  EXPECT_EQ(logged.err.find(KEY), std::string::npos);
  sb.env.erase("ORVIK_NIMBRA_LOG");
  sb.env["no_proxy"] = "127.0.0.1";
  EXPECT_TRUE(probe_outcome().starts_with("UNREACHABLE: transport to intl: Failed to connect"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Wire, KeyThatWouldSplitTheHeaderIsNeverSent) {
  sb.env["DASHSCOPE_API_KEY"] = "sk-a\r\nX-Injected: 1";
  const Result r = sb.run({"status", "--host", "intl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "host    intl                         key present (from env:DASHSCOPE_API_KEY, 19 "
            "chars) — UNREACHABLE: transport to intl: the key from env:DASHSCOPE_API_KEY contains "
            "a control character and cannot be sent\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Wire, PostSendsTheTableHeadersOnly) {
  // A body past 1 KiB would make the client ask for 100-continue.
  const std::string text(2000, 'a');
  server.on("POST", SPEECH, speech_answer(server.base_url() + "/audio.wav"));
  server.on("GET", "/audio.wav", Reply::text(200, "audio/wav", "RIFF"));
  const Result r = sb.run({"speech", text});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "accept-encoding", "authorization", "content-type",
                                      "content-length"}));
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3-tts-flash","input":{"text":")" + text + R"(","voice":"Cherry"}})");
  // The result URL is fetched without the key.
  EXPECT_EQ(requests[1].header_names(), (std::vector<std::string>{"host", "accept-encoding"}));
}

TEST_F(Wire, DownloadOutcomes) {
  struct Case {
    const char* name;
    std::string url;
    Reply reply;
    std::string err;
  } cases[] = {
      {"not found", "/a.wav", Reply::json(404, R"({"message":"gone"})"),
       "orvik-nimbra: HTTP 404 fetching result URL\n"},
      {"empty body", "/b.wav", Reply::text(200, "audio/wav", ""),
       "orvik-nimbra: result body was empty\n"},
      {"cut short", "/c.wav", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nRIFF"),
       "orvik-nimbra: reading result body: transfer closed with 6 bytes remaining to read\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", SPEECH, speech_answer(server.base_url() + c.url));
    server.on("GET", c.url, c.reply);
    const Result r = sb.run({"speech", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  server.on("POST", SPEECH, speech_answer("file:///etc/passwd"));
  const Result local = sb.run({"speech", "hi"});
  EXPECT_EQ(local.status, 1);
  EXPECT_EQ(local.err,
            "orvik-nimbra: transport fetching result URL: Protocol \"file\" not supported or "
            "disabled in libcurl\n");
  EXPECT_TRUE(sb.files_in(sb.home() / "Pictures/generated").empty());
}

TEST_F(Wire, DownloadDecodesGzipAndFollowsRedirects) {
  const std::string audio(100000, 'w');
  server.on("POST", SPEECH, speech_answer(server.base_url() + "/first.wav"));
  server.on("GET", "/first.wav", Reply::json(301, "", {{"Location", "/second.wav"}}));
  server.on("GET", "/second.wav",
            Reply::text(200, "audio/wav", gzip(audio), {{"Content-Encoding", "gzip"}}));
  const Result r = sb.run({"speech", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto files = sb.files_in(sb.home() / "Pictures/generated");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(sb.home() / "Pictures/generated" / files[0]), audio);
}

TEST_F(Wire, StreamInPiecesAndEndings) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out, err;
  } cases[] = {
      // "é" is split between two pieces, and so are lines.
      {"pieces cut anywhere",
       Reply::raw(sse_head())
           .then(R"(data: {"choices":[{"delta":{"content":"caf)"
                 "\xc3",
                 20)
           .then("\xa9\"}}]}\n" + delta(" ok"), 20)
           .then("\n\ndata: [DONE]\n", 20),
       0, "café ok\n", ""},
      {"DONE ends the call while the server stays silent",
       [] {
         Reply r = Reply::sse({delta("bye"), "data: [DONE]"});
         r.hang = true;
         return r;
       }(),
       0, "bye\n", ""},
      {"last line without a line feed", Reply::raw(sse_head()).then(delta("tail")), 0, "tail\n",
       ""},
      {"gzip stream",
       Reply::raw(sse_head("Content-Encoding: gzip\r\n") +
                  gzip(delta("zipped") + "\ndata: [DONE]\n")),
       0, "zipped\n", ""},
      {"line that is not UTF-8",
       Reply::sse({delta("kept"), "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
                   delta("never")}),
       1, "kept", "orvik-nimbra: reading stream from intl: stream did not contain valid UTF-8\n"},
      {"chunked stream cut short",
       Reply::raw(sse_head("Transfer-Encoding: chunked\r\n") + "10\r\n" + delta("x").substr(0, 16)),
       1, "",
       "orvik-nimbra: reading stream from intl: transfer closed with outstanding read data "
       "remaining\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", CHAT, c.reply);
    const Result r = sb.run({"chat", "hi"}, 20);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Wire, ChatPostAndStreamHeaders) {
  server.on("POST", CHAT, Reply::text(200, "text/html", "<html>"));
  const Result raw = sb.run({"chat", "hi", "--raw"});
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(raw.err, "orvik-nimbra: answer from intl was not JSON: Failed to read JSON: " +
                         json_says("<html>") + "\n");
  server.on("POST", CHAT, Reply::sse({delta("x")}));
  EXPECT_EQ(sb.run({"chat", "hi"}).status, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "accept-encoding", "authorization", "content-type",
                                      "content-length"}));
  EXPECT_EQ(requests[1].header_names(),
            (std::vector<std::string>{"host", "accept-encoding", "authorization", "content-type",
                                      "accept", "content-length"}));
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
}

TEST_F(Wire, LogRecordsNeverShowTheKey) {
  server.on("GET", PROBE, Reply::json(200, "{}"));
  server.on("POST", CHAT, Reply::sse({delta("x"), "data: [DONE]"}));
  sb.env["ORVIK_NIMBRA_LOG"] = "trace";
  const Result r = sb.run({"status", "--host", "intl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[DEBUG nimbra::wire::curl] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[TRACE nimbra::wire::http] > GET /api/v1/tasks/ HTTP/1.1\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[TRACE nimbra::wire::http] > Authorization: Bearer [redacted]\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[TRACE nimbra::wire::http] < HTTP/1.1 200 OK\n"), std::string::npos);
  EXPECT_NE(r.err.find("[TRACE nimbra::wire::http] received 2 body bytes\n"), std::string::npos);
  for (const std::string level : {"off", "error", "warn", "info", "debug", "trace"}) {
    SCOPED_TRACE(level);
    sb.env["ORVIK_NIMBRA_LOG"] = level;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"chat", "hi"}}) {
      const Result run = sb.run(args);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.find(KEY), std::string::npos);
      EXPECT_EQ(run.err.find(KEY), std::string::npos);
      EXPECT_EQ(run.err.empty(), level != "debug" && level != "trace");
    }
  }
}

// Suites whose names end in NoMemcheck are left out of the valgrind pass
// of .ci/run (see there).
// It waits out a real deadline.
using WireNoMemcheck = Wire;
TEST_F(WireNoMemcheck, OverallDeadlineEndsASilentAnswer) {
  server.on("GET", PROBE, Reply::silent());
  const std::string outcome = probe_outcome();
  EXPECT_TRUE(outcome.starts_with("UNREACHABLE: transport to intl: Operation timed out after 1"))
      << outcome;
}

}  // namespace
}  // namespace bb
