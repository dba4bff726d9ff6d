// Error answers, their rendering, the first-line rule and the event-stream
// line parser.
#include "nimbra/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nimbra/resolve.hpp"
#include "orvik/bounded_json.hpp"

namespace {

// Both hosts come from resolve::host_of, so the heads and notes below must match that table's
// names and base URLs.
const resolve::Host& intl() { return resolve::host_of(resolve::HostKind::Intl); }
const resolve::Host& asia() { return resolve::host_of(resolve::HostKind::Asia); }

// INTL_HEAD and INTL_NOTE rebuild the exact text decode_error gives for a note-bearing error on
// the intl host with the key source env:DASHSCOPE_API_KEY; the note names the other host and
// quotes the key source passed in.
const std::string INTL_HEAD = "HTTP 401 from intl (https://dashscope-intl.aliyuncs.com): ";
const std::string INTL_NOTE =
    "\nnote: DashScope keys are host-scoped. This host (intl) expects a pay-as-you-go key "
    "(sk-…); the other host (asia, https://token-plan.ap-southeast-1.maas.aliyuncs.com) expects "
    "a token-plan key (sk-sp-…). Your key resolved from env:DASHSCOPE_API_KEY — if it was "
    "minted for the other host, it will 401 here no matter how valid it is. Try --host asia, "
    "or bind the right key.";

// first_line keeps text up to the first line feed and drops only one carriage return right before
// it. It then keeps at most 300 characters, counted as UTF-8 characters, so 500 two-byte letters
// give 300 letters, which is 600 bytes.
TEST(WireFirstLine, CutsAtTheFirstLineFeedAndTo300Characters) {
  const std::string e_acute = "\xc3\xa9";  // é, two bytes
  std::string long_line;
  for (int i = 0; i < 500; ++i) long_line += e_acute;
  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += e_acute;
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"no line feed", "one line", "one line"},
      {"CR LF", "<html>\r\n<body>", "<html>"},
      {"only one CR dropped", "a\r\r\nb", "a\r"},
      {"CR without LF stays", "tail\r", "tail\r"},
      {"leading line feed", "\nsecond", ""},
      {"multi-byte cut by characters", long_line + "\nmore", first_300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::first_line(c.in), c.want);
  }
}

// Only string code, message and request_id members are read. The code prints as [code] before the
// message, and the request id as a trailing (request_id …) even when empty. The note follows a
// 401, a 403 whose code is exactly AccessDenied, or code InvalidApiKey with any status. A body
// that is not JSON, not an object, or has no usable string message is shown by its first line.
TEST(WireDecodeError, ReadsStringMembersAndAddsTheHostScopeNote) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body, want;
  } cases[] = {
      {"401 with code, message and request id", 401,
       R"({"code":"InvalidApiKey","message":"Invalid API-key provided.","request_id":"r-1"})",
       INTL_HEAD + "[InvalidApiKey] Invalid API-key provided. (request_id r-1)" + INTL_NOTE},
      {"401 with an empty body", 401, "", INTL_HEAD + INTL_NOTE},
      {"403 AccessDenied gets the note", 403, R"({"code":"AccessDenied","message":"no"})",
       "HTTP 403 from intl (https://dashscope-intl.aliyuncs.com): [AccessDenied] no" + INTL_NOTE},
      {"403 accessdenied in lower case does not", 403, R"({"code":"accessdenied","message":"no"})",
       "HTTP 403 from intl (https://dashscope-intl.aliyuncs.com): [accessdenied] no"},
      {"InvalidApiKey on 400 gets the note", 400, R"({"code":"InvalidApiKey","message":"m"})",
       "HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): [InvalidApiKey] m" + INTL_NOTE},
      {"HTML page", 502, "<html>\r\n<body>bad gateway</body>",
       "HTTP 502 from intl (https://dashscope-intl.aliyuncs.com): <html>"},
      {"numeric code counts as none", 400, R"({"code":429,"message":"slow down"})",
       "HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): slow down"},
      {"non-string message falls back to the raw body", 400, R"({"code":"X","message":{"a":1}})",
       R"(HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): [X] {"code":"X","message":{"a":1}})"},
      {"empty request id still shown", 500, R"({"message":"oops","request_id":""})",
       "HTTP 500 from intl (https://dashscope-intl.aliyuncs.com): oops (request_id )"},
      {"JSON that is not an object", 500, R"(["a","b"])",
       R"(HTTP 500 from intl (https://dashscope-intl.aliyuncs.com): ["a","b"])"},
      {"nested compatible-surface error", 401,
       R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error",)"
       R"("param":null,"code":"invalid_api_key"},"request_id":"r-2"})",
       INTL_HEAD + "[invalid_api_key] Incorrect API key provided. (request_id r-2)" + INTL_NOTE},
      {"nested error, top-level code wins", 400,
       R"({"code":"Top","error":{"code":"inner","message":"m"}})",
       "HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): [Top] m"},
      {"nested error without a code", 400, R"({"error":{"message":"m","code":null}})",
       "HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): m"},
      {"top-level message wins over the nested one", 400,
       R"({"message":"top","error":{"code":"inner","message":"inner"}})",
       "HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): top"},
      {"nested code alone is not read", 400, R"({"error":{"code":"inner"}})",
       R"(HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): {"error":{"code":"inner"}})"},
      {"error that is a string is not read", 400, R"({"error":"m"})",
       R"(HTTP 400 from intl (https://dashscope-intl.aliyuncs.com): {"error":"m"})"},
      {"nested request id is not read", 500, R"({"error":{"message":"m","request_id":"in"}})",
       "HTTP 500 from intl (https://dashscope-intl.aliyuncs.com): m"},
      {"in-stream error with status 200", 200, "stream error: quota exceeded\nsecond line",
       "HTTP 200 from intl (https://dashscope-intl.aliyuncs.com): stream error: quota exceeded"},
  };
  // The nested error object is used only when there is no top-level string message, and then only
  // if it holds a string message. Its code is used only when the top level has none, and its
  // request_id is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::decode_error(intl(), "env:DASHSCOPE_API_KEY", c.status, c.body), c.want);
  }
}

// On the asia host the note swaps the two hosts and key kinds, and names the key source passed in,
// here a compound path.
TEST(WireRender, NoteOnTheAsiaHostPointsAtIntl) {
  const wire::WireError error{401, "", "denied", std::string("r-9")};
  EXPECT_EQ(wire::render(error, asia(), "accounts:main/env:TP_KEY"),
            "HTTP 401 from asia (https://token-plan.ap-southeast-1.maas.aliyuncs.com): denied "
            "(request_id r-9)\nnote: DashScope keys are host-scoped. This host (asia) expects a "
            "token-plan key (sk-sp-…); the other host (intl, https://dashscope-intl.aliyuncs.com) "
            "expects a pay-as-you-go key (sk-…). Your key resolved from accounts:main/env:TP_KEY — "
            "if it was minted for the other host, it will 401 here no matter how valid it is. Try "
            "--host intl, or bind the right key.");
}

// The server's code, message and request id reach the terminal: their
// control characters are escaped, while the line feed before the note is
// the message's own and stays.
TEST(WireRender, EscapesControlsInTheServersText) {
  const std::string head = "HTTP 500 from intl (https://dashscope-intl.aliyuncs.com): ";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body, want;
  } cases[] = {
      {"code, message and request id", 500,
       R"({"code":"E\u001b[2J","message":"bad\b\b\rok\u009b31m\u007f","request_id":"r\u001b]0;t\u0007"})",
       head + "[E\\u{1b}[2J] bad\\u{8}\\u{8}\\rok\\u{9b}31m\\u{7f} (request_id "
              "r\\u{1b}]0;t\\u{7})"},
      {"line feed inside the message", 500, R"({"message":"one\ntwo\tthree"})",
       head + "one\\ntwo\tthree"},
      {"HTML first line", 500, "<h1>\x1b[31mBad\rGateway</h1>\r\n<p>\x1b[2J</p>",
       head + "<h1>\\u{1b}[31mBad\\rGateway</h1>"},
      {"HTML without a line feed keeps its last CR", 500,
       "<h1>\xc2\x9b"
       "2J\r",
       head + "<h1>\\u{9b}2J\\r"},
      {"note after an escaped code", 401, R"({"code":"InvalidApiKey","message":"no\u001b"})",
       INTL_HEAD + "[InvalidApiKey] no\\u{1b}" + INTL_NOTE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::decode_error(intl(), "env:DASHSCOPE_API_KEY", c.status, c.body), c.want);
  }
}

// Only lines starting with data:, with or without one blank, whose rest is [DONE] or a JSON object
// give a chunk. content is read from the first choice's delta, finish_reason from the first
// choice, and usage when it is not null. Any non-null error gives its string message, or "stream
// error" if there is none; such a chunk carries no content.
TEST(WireParseSse, DataLinesBecomeChunks) {
  struct Case {
    const char* name;
    std::string line;
    std::string content;
    std::optional<std::string> finish_reason;
    std::optional<std::string> usage;  // compact JSON
    std::optional<std::string> error;
    bool done;
  } cases[] = {
      {"delta", R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "Hel", {}, {}, {}, false},
      {"no blank after the colon",
       R"(data:{"choices":[{"delta":{"content":"Hel"}}]})",
       "Hel",
       {},
       {},
       {},
       false},
      {"done marker", "data: [DONE]", "", {}, {}, {}, true},
      {"done marker without blank", "data:[DONE]", "", {}, {}, {}, true},
      {"usage with empty choices",
       R"(data: {"choices":[],"usage":{"total_tokens":7}})",
       "",
       {},
       R"({"total_tokens":7})",
       {},
       false},
      {"null usage is none",
       R"(data: {"choices":[{"delta":{}}],"usage":null})",
       "",
       {},
       {},
       {},
       false},
      {"finish reason",
       R"(data: {"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})",
       "",
       "stop",
       {},
       {},
       false},
      {"null finish reason",
       R"(data: {"choices":[{"delta":{},"finish_reason":null}]})",
       "",
       {},
       {},
       {},
       false},
      {"only the first choice",
       R"(data: {"choices":[{"delta":{"reasoning_content":"hm"}},{"delta":{"content":"x"}}]})",
       "",
       {},
       {},
       {},
       false},
      {"content of the wrong type",
       R"(data: {"choices":[{"delta":{"content":5}}]})",
       "",
       {},
       {},
       {},
       false},
      {"error with message",
       R"(data: {"error":{"message":"quota exceeded"}})",
       "",
       {},
       {},
       "quota exceeded",
       false},
      {"error without message",
       R"(data: {"error":{"code":429}})",
       "",
       {},
       {},
       "stream error",
       false},
      {"usage copied whole",
       R"(data: {"usage":{"a":[1,-2,3.5,{"b":null}],"c":"d","e":true},"choices":[{"delta":{"content":"x"}}]})",
       "x",
       {},
       R"({"a":[1,-2,3.5,{"b":null}],"c":"d","e":true})",
       {},
       false},
      {"a later member of the same name wins",
       R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"choices":[{"delta":{"content":"b","content":7}}],"usage":{"n":1},"usage":null})",
       "",
       {},
       {},
       {},
       false},
      {"nested names do not count",
       R"(data: {"x":{"choices":[{"delta":{"content":"no"}}],"usage":1,"error":2},"choices":[[{"delta":{"content":"no"}}],{"delta":{"content":"no"}}]})",
       "",
       {},
       {},
       {},
       false},
      {"not an object", R"(data: ["choices",{"error":1}])", "", {}, {}, {}, false},
      {"later error message wins",
       R"(data: {"error":{"message":"a","message":{"m":"b"}}})",
       "",
       {},
       {},
       "stream error",
       false},
      {"error that is a string",
       R"(data: {"error":"boom","choices":[{"delta":{"content":"x"}}]})",
       "",
       {},
       {},
       "stream error",
       false},
      {"a repeated member keeps its last value",
       R"(data: {"choices":[{"delta":{"content":"a","content":"b"},"finish_reason":"x","finish_reason":null}],"usage":{"t":1},"usage":{"t":2.5,"d":[1,{"e":null}]}})",
       "b",
       {},
       R"({"t":2.5,"d":[1,{"e":null}]})",
       {},
       false},
      {"a document that is not an object", R"(data: [1,2])", "", {}, {}, {}, false},
  };
  // Members of the wrong type count as absent. A repeated name keeps its last value even when that
  // value is null or of the wrong type. Names inside nested objects are ignored, as is a first
  // choice that is not an object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunk = wire::parse_sse_data(c.line);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->content, c.content);
    EXPECT_EQ(chunk->finish_reason, c.finish_reason);
    // usage is compared through dump(), the compact JSON form, so the whole object must come
    // through unchanged, including nested arrays, nulls and floats.
    EXPECT_EQ(chunk->usage ? std::optional<std::string>(chunk->usage->dump()) : std::nullopt,
              c.usage);
    EXPECT_EQ(chunk->error, c.error);
    EXPECT_EQ(chunk->done, c.done);
  }
}

// A body past the reader's limits is shown by its first line, as any body
// that is not JSON, and costs no more than its own size.
TEST(WireDecodeError, BodiesPastTheLimitsAreNotJson) {
  // Ten million open brackets are not parsed as JSON; the first line is shown, cut to 300
  // brackets. The wrapped body sits one level past MAX_DEPTH because of its outer object, so it
  // too falls back to raw text, even though it holds a string code and message.
  const std::string head = "HTTP 500 from intl (https://dashscope-intl.aliyuncs.com): ";
  const std::string deep = std::string(10'000'000, '[');
  EXPECT_EQ(wire::decode_error(intl(), "env:DASHSCOPE_API_KEY", 500, deep),
            head + std::string(300, '['));
  const std::string wrapped = R"({"code":"C","message":"m","x":)" +
                              std::string(bounded_json::MAX_DEPTH, '[') +
                              std::string(bounded_json::MAX_DEPTH, ']') + "}";
  EXPECT_EQ(wire::decode_error(intl(), "env:DASHSCOPE_API_KEY", 500, wrapped),
            head + wrapped.substr(0, 300));
}

TEST(WireParseSse, NumbersBeyond64BitsKeepTheText) {
  // Integers outside both the signed and unsigned 64-bit ranges do not fail the line; in usage
  // such a number comes back as a float. The error line shows the same holds beside an error
  // object, while a trailing comma still fails the whole line.
  for (const std::string number :
       {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890"}) {
    SCOPED_TRACE(number);
    const auto chunk = wire::parse_sse_data(
        R"(data: {"id":)" + number + R"(,"choices":[{"delta":{"content":"Hel","n":[)" + number +
        R"(]},"finish_reason":"stop"}],"usage":{"total_tokens":)" + number + "}}");
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->content, "Hel");
    EXPECT_EQ(chunk->finish_reason, "stop");
    ASSERT_TRUE(chunk->usage.has_value());
    EXPECT_TRUE((*chunk->usage)["total_tokens"].is_number_float());
  }
  // The reading of the slower reader follows the same rules.
  const auto error =
      wire::parse_sse_data(R"(data: {"n":18446744073709551616,"error":{"message":"m"}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error, "m");
  EXPECT_FALSE(wire::parse_sse_data("data: {\"n\":18446744073709551616,}").has_value());
}

// A line far longer than any delta is read by the other reader, to the
// same result.
TEST(WireParseSse, LongLinesReadTheSame) {
  // Three megabytes of content makes a line far longer than any delta. It must still keep the last
  // of two usage members, and an unterminated string still fails.
  const std::string text(3 * 1024 * 1024, 'a');
  const auto chunk =
      wire::parse_sse_data(R"(data: {"choices":[{"delta":{"content":")" + text +
                           R"("},"finish_reason":"stop"}],"usage":{"n":1},"usage":{"n":2}})");
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->content, text);
  EXPECT_EQ(chunk->finish_reason, "stop");
  EXPECT_EQ(chunk->usage, wire::Json::parse(R"({"n":2})"));
  EXPECT_FALSE(wire::parse_sse_data("data: {\"a\":\"" + text + "\"").has_value());
}

// A line nested past the limit is one more line that does not parse.
TEST(WireParseSse, NestingAtAndPastTheLimit) {
  // line(levels) wraps levels-1 nested arrays in the outer object, so its deepest value is exactly
  // levels deep. MAX_DEPTH still parses, while anything deeper, up to 100,000 levels, gives no
  // chunk.
  const auto line = [](std::size_t levels) {
    return R"(data: {"choices":[{"delta":{"content":"x"}}],"x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const auto at_limit = wire::parse_sse_data(line(bounded_json::MAX_DEPTH));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->content, "x");
  for (const std::size_t levels :
       {bounded_json::MAX_DEPTH + 1, bounded_json::MAX_DEPTH + 5, std::size_t{100'000}}) {
    SCOPED_TRACE(levels);
    EXPECT_FALSE(wire::parse_sse_data(line(levels)).has_value());
  }
}

TEST(WireParseSse, OtherLinesAreSkipped) {
  // Comments, other event fields, data with no colon, a field name in another case, empty data,
  // text after the JSON, and JSON holding an ill-formed byte each give no chunk.
  for (const std::string line :
       {"", ": keep-alive", "event: result", "id: 4", "retry: 100", "data", "Data: [DONE]",
        "data: {not json", "data: ", "dat", "data: {} trailing", "data: {\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(wire::parse_sse_data(line).has_value());
  }
}

}  // namespace
