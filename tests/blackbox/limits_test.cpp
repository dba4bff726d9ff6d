// Answers that are huge, endless, inflating or nested without end: each
// run is held under a hard address-space cap, so a limit that does not hold
// fails the test at once (an abort or a signal) instead of swapping, and
// each ends in a runtime error that names the host, with nothing saved.
// The server writes the gigabytes from one small repeated piece, so the
// test itself holds little.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-limits-test-key";
constexpr const char* CHAT = "/compatible-mode/v1/chat/completions";
constexpr const char* SYNC = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr const char* GEN = "/api/v1/services/aigc/image-generation/generation";
constexpr const char* VIDEO = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr const char* TASK = "/api/v1/tasks/t-1";
// Far below what building a 64 MiB text of tiny values without a limit takes,
// far above what a limited run needs.
constexpr std::size_t CAP = std::size_t{1} << 30;
constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t GIB = std::size_t{1} << 30;

const std::string TOO_LARGE = "orvik-nimbra: answer from intl is larger than 64 MiB\n";
const std::string TOO_DEEP = "orvik-nimbra: answer from intl is nested deeper than 256 levels\n";

std::string mib_of(std::string_view piece) {
  std::string out;
  out.reserve(MIB);
  while (out.size() + piece.size() <= MIB) out += piece;
  return out;
}

// A gzip stream whose body inflates to `mib` MiB of JSON white space: one
// MiB is deflated after a full flush, which makes every further MiB the same
// compressed bytes, so the stream is written from three small pieces. Its
// trailer is never reached.
Reply gzip_bomb(std::size_t mib) {
  const std::string blank(MIB, ' ');
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const auto deflated = [&](int flush, std::string_view in) {
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const uLong before = zs.total_out;
    deflate(&zs, flush);
    out.resize(zs.total_out - before);
    return out;
  };
  const std::string first = deflated(Z_FULL_FLUSH, blank);
  const std::string again = deflated(Z_FULL_FLUSH, blank);
  EXPECT_EQ(deflated(Z_FULL_FLUSH, blank), again);
  const std::string last = deflated(Z_FINISH, "");
  deflateEnd(&zs);
  const std::size_t length = first.size() + again.size() * (mib - 2) + last.size();
  Reply r = Reply::head_only(200, "application/json", length, {{"Content-Encoding", "gzip"}});
  r.then(first).repeated(again, mib - 2).then(last);
  return r;
}

// `body_mib` MiB of "[0,0,…": a JSON answer of small numbers, cut off.
Reply small_numbers(std::size_t body_mib) {
  Reply r = Reply::head_only(200, "application/json", body_mib * MIB);
  r.then("[").repeated(mib_of("0,"), body_mib - 1).then(mib_of("0,").substr(1));
  return r;
}

// A JSON answer nested `levels` deep.
Reply nested(std::size_t levels) {
  return Reply::json(200, std::string(levels, '[') + std::string(levels, ']'));
}

Reply stream_head() { return Reply::head_only(200, "text/event-stream", std::nullopt); }

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }
  [[nodiscard]] std::vector<std::string> gallery() const {
    return sb.entries_in(sb.home() / "Pictures" / "generated");
  }

  FakeServer server;
  Sandbox sb;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string method, path;
  std::function<Reply()> reply;
  std::string err;
};

void run_cases(FakeServer& server, const Sandbox& sb, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(c.method, c.path, c.reply());
    const Result r = sb.run_capped(c.args, CAP, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Limits, AnswersLargerThanTheLimitStopAtIt) {
  const std::vector<Case> cases = {
      {"a JSON answer of 2 GiB",
       {"task", "--json", "t-1"},
       "GET",
       TASK,
       [] {
         Reply r = Reply::head_only(200, "application/json", 2 * GIB);
         r.then("[").repeated(mib_of("0,"), 2 * 1024 - 1).then(mib_of("0,").substr(1));
         return r;
       },
       TOO_LARGE},
      {"an endless answer without a length",
       {"chat", "hi", "--raw"},
       "POST",
       CHAT,
       [] {
         Reply r = Reply::head_only(200, "application/json", std::nullopt);
         r.then("[").repeated(mib_of("0,"), ENDLESS);
         return r;
       },
       TOO_LARGE},
      {"a gzip answer of a few MB that inflates to 2 GiB",
       {"image", "p", "--model", "z-image-turbo"},
       "POST",
       SYNC,
       [] { return gzip_bomb(2 * 1024); },
       TOO_LARGE},
      {"an answer of 128 MB of small numbers",
       {"speech", "hi"},
       "POST",
       SYNC,
       [] { return small_numbers(128); },
       TOO_LARGE},
      {"an answer of small numbers under the size limit",
       {"video", "p"},
       "POST",
       VIDEO,
       [] { return small_numbers(60); },
       "orvik-nimbra: answer from intl holds more than 1000000 JSON values\n"},
      {"endless deltas collected by chat --json",
       {"chat", "hi", "--json"},
       "POST",
       CHAT,
       [] {
         Reply r = stream_head();
         r.repeated(delta(std::string(MIB / 4, 'a')) + "\n", ENDLESS);
         return r;
       },
       TOO_LARGE},
  };
  run_cases(server, sb, cases);
  EXPECT_EQ(gallery(), std::vector<std::string>{});
}

TEST_F(Limits, AnswersNestedPastTheLimitAreRefused) {
  constexpr std::size_t DEEP = 100'000;
  const std::vector<Case> cases = {
      {"task --json",
       {"task", "--json", "t-1"},
       "GET",
       TASK,
       [] { return nested(DEEP); },
       TOO_DEEP},
      {"task", {"task", "t-1"}, "GET", TASK, [] { return nested(DEEP); }, TOO_DEEP},
      {"a synchronous image answer",
       {"image", "p", "--model", "z-image-turbo"},
       "POST",
       SYNC,
       [] { return nested(DEEP); },
       TOO_DEEP},
      {"an image task submit answer",
       {"image", "p"},
       "POST",
       GEN,
       [] { return nested(DEEP); },
       TOO_DEEP},
      {"a speech answer", {"speech", "hi"}, "POST", SYNC, [] { return nested(DEEP); }, TOO_DEEP},
      {"a video submit answer",
       {"video", "p"},
       "POST",
       VIDEO,
       [] { return nested(DEEP); },
       TOO_DEEP},
      {"a video submit answer, waited for",
       {"video", "p", "--wait"},
       "POST",
       VIDEO,
       [] { return nested(DEEP); },
       TOO_DEEP},
      {"chat --raw", {"chat", "hi", "--raw"}, "POST", CHAT, [] { return nested(DEEP); }, TOO_DEEP},
      {"one level past the limit inside a real answer",
       {"speech", "hi"},
       "POST",
       SYNC,
       [] {
         return Reply::json(
             200, R"({"output":{"x":)" + std::string(255, '[') + std::string(255, ']') + "}}");
       },
       TOO_DEEP},
      {"an error body of 10 MB of [",
       {"chat", "hi"},
       "POST",
       CHAT,
       [] {
         Reply r = Reply::head_only(500, "application/json", 10'000'000);
         r.repeated(std::string(1'000'000, '['), 10);
         return r;
       },
       ""},
  };
  std::vector<Case> with_error_body = cases;
  with_error_body.back().err = "orvik-nimbra: HTTP 500 from intl (" + server.base_url() +
                               "): " + std::string(300, '[') + "\n";
  run_cases(server, sb, with_error_body);
  EXPECT_EQ(gallery(), std::vector<std::string>{});
}

// 256 levels in all is still an answer: the message shows it whole.
TEST_F(Limits, NestingAtTheLimitIsRead) {
  const std::string body =
      R"({"output":{"x":)" + std::string(254, '[') + std::string(254, ']') + "}}";
  server.on("POST", SYNC, Reply::json(200, body));
  const Result r = sb.run_capped({"speech", "hi"}, CAP);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvik-nimbra: no audio url in answer: " + body + "\n");
}

// Long stream lines under the size limit are read.
TEST_F(Limits, LongStreamLinesUnderTheSizeLimitAreRead) {
  constexpr std::size_t LONG = 60;  // MiB
  Reply text = stream_head();
  text.then(R"(data: {"choices":[{"delta":{"content":")")
      .repeated(mib_of("ab"), LONG)
      .then("\"}}]}\ndata: [DONE]\n");
  server.on("POST", CHAT, text);
  const Result r = sb.run_capped({"chat", "hi"}, CAP, 120);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), LONG * MIB + 1);
  EXPECT_TRUE(r.out.starts_with("abab") && r.out.ends_with("ab\n"));
}

// A stream line past a limit (nesting, values, size) is skipped like any
// line that does not parse, and the lines after it are read: by the
// streamed output and by the collection of --json alike. Only the line is
// given up, never held: the run stays under the cap.
TEST_F(Limits, StreamLinesPastALimitAreSkipped) {
  constexpr std::size_t DEEP = 100'000;
  Reply stream = stream_head();
  stream.then("data: " + std::string(DEEP, '[') + std::string(DEEP, ']') + "\n")
      .then(delta("o") + "\n")
      .then(R"(data: {"choices":[{"delta":{"content":"x"}}],"n":[0)")
      .repeated(mib_of(",0"), 60)
      .then("]}\n")
      .then(delta("k") + "\n")
      .then(R"(data: {"choices":[{"delta":{"content":")")
      .repeated(mib_of("a"), 65)
      .then("\"}}]}\n")
      .then(delta("!") + "\n")
      .then("data: [DONE]\n");
  server.on("POST", CHAT, stream);
  const Result r = sb.run_capped({"chat", "hi"}, CAP, 120);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok!\n");
  EXPECT_EQ(r.err, "");
  const Result json = sb.run_capped({"chat", "hi", "--json"}, CAP, 120);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({"text":"ok!","model":"qwen3.8-max","host":"intl",)"
                      R"("key_source":"env:DASHSCOPE_API_KEY","finish_reason":null,"usage":null})"
                      "\n");
  EXPECT_EQ(json.err, "");
}

// A stream line with an integer beyond 64 bits anywhere keeps its text.
TEST_F(Limits, StreamLinesWithBigIntegersKeepTheirText) {
  server.on(
      "POST", CHAT,
      Reply::sse(
          {R"(data: {"id":18446744073709551616,"choices":[{"delta":{"content":"Hel"}}]})",
           R"(data: {"choices":[{"delta":{"content":"lo","n":123456789012345678901234567890}}]})",
           R"(data: {"choices":[],"usage":{"total_tokens":18446744073709551616}})",
           "data: [DONE]"}));
  const Result r = sb.run_capped({"chat", "hi"}, CAP);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_EQ(r.err, "");
  const Result json = sb.run_capped({"chat", "hi", "--json"}, CAP);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({"text":"Hello","model":"qwen3.8-max","host":"intl",)"
                      R"("key_source":"env:DASHSCOPE_API_KEY","finish_reason":null,)"
                      R"("usage":{"total_tokens":1.8446744073709552e+19}})"
                      "\n");
}

}  // namespace
}  // namespace bb
