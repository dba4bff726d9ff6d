// The checks and the conversion of a batch's input, line by line: separate
// tables for what passes and for each refusal with its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "batch/input.hpp"

namespace nimbra::batch_lane {
namespace {

// Hands `text` over in pieces of `piece` bytes, as a descriptor might.
ReadFn reader_of(const std::string& text, std::size_t piece = 7) {
  return
      [text, piece, at = std::size_t{0}](
          char* buffer, std::size_t capacity) mutable -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece, capacity, text.size() - at});
        text.copy(buffer, n, at);
        at += n;
        return n;
      };
}

const ModelCheck CATALOG_LIKE = [](std::string_view model) -> std::optional<std::string> {
  if (model == "qwen3.8-max" || model == "qwen3.8-flash") return std::nullopt;
  return "unknown chat model " + std::string(model) + " — the catalog knows: qwen3.8-max";
};

const Prompts PROMPTS{"qwen3.8-max", std::nullopt};

std::string request(const std::string& id, const std::string& model = "qwen3.8-max",
                    const std::string& url = "/v1/chat/completions") {
  return R"({"custom_id":")" + id + R"(","method":"POST","url":")" + url +
         R"(","body":{"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]}})";
}

struct Checked {
  std::expected<CheckedInput, CommandError> result;
  std::string written;
};

Checked check(const std::string& text, const Prompts& prompts = PROMPTS) {
  Checked out;
  const JsonlSink sink = [&out](std::string_view bytes) {
    out.written.append(bytes);
    return true;
  };
  out.result = check_input(reader_of(text), "in.txt", prompts, CATALOG_LIKE, &sink);
  return out;
}

TEST(BatchInput, JsonlLinesPassAsTheyAre) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"one line, no final line feed", request("a"), {"a"}},
      {"input order kept",
       request("b") + "\n" + request("a") + "\n" + request("c") + "\n",
       {"b", "a", "c"}},
      {"carriage returns", request("x") + "\r\n" + request("y") + "\r\n", {"x", "y"}},
      {"the test model", request("t", std::string(TEST_MODEL), "/v1/chat/ds-test"), {"t"}},
      {"escapes in a custom_id, every kind of value",
       R"({"custom_id":"\u00e9\ud83d\ude00\"\/\n","method":"POST","url":"/u","body":{"n":[-1.5e+3,)"
       R"(0,true,false,null,{}],"model":"qwen3.8-max"}})",
       {"é😀\"/\n"}},
      {"members in any order, others ignored",
       R"({"body":{"messages":[],"model":"qwen3.8-max","x":{"model":1}},"url":"/u","extra":[1],)"
       R"("method":"POST","custom_id":"z"})",
       {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked got = check(c.text);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
    EXPECT_FALSE(got.result->converted);
    EXPECT_EQ(got.result->custom_ids.all(), c.ids);
    EXPECT_EQ(got.result->requests, c.ids.size());
    // What is uploaded is the lines as they came, each with a line feed.
    std::string expected = c.text;
    if (!expected.ends_with('\n')) expected += '\n';
    EXPECT_EQ(got.written, expected);
  }
  const Checked plain = check(request("a"));
  EXPECT_EQ(plain.result->url, "/v1/chat/completions");
  EXPECT_EQ(plain.result->model, "qwen3.8-max");
}

TEST(BatchInput, PlainTextBecomesOneChatRequestPerPrompt) {
  const Checked got =
      check("Summarise \"this\"\n\n  \r\nsecond\r\nthird é", {"qwen3.8-flash", "Be brief"});
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
  EXPECT_TRUE(got.result->converted);
  EXPECT_EQ(got.result->requests, 3u);
  EXPECT_EQ(got.result->custom_ids.all(), (std::vector<std::string>{"line-1", "line-4", "line-5"}));
  EXPECT_EQ(got.result->model, "qwen3.8-flash");
  EXPECT_EQ(got.result->url, "/v1/chat/completions");
  const std::string head =
      R"(","method":"POST","url":"/v1/chat/completions","body":{"model":"qwen3.8-flash",)"
      R"("messages":[{"role":"system","content":"Be brief"},{"role":"user","content":")";
  EXPECT_EQ(got.written, R"({"custom_id":"line-1)" + head +
                             R"(Summarise \"this\""}]}})"
                             "\n" +
                             R"({"custom_id":"line-4)" + head +
                             R"(second"}]}})"
                             "\n" +
                             R"({"custom_id":"line-5)" + head + "third é\"}]}}\n");
  EXPECT_EQ(got.result->jsonl_bytes, got.written.size());
  // Without --system there is no system message.
  EXPECT_EQ(prompt_line(7, "hi", PROMPTS),
            R"({"custom_id":"line-7","method":"POST","url":"/v1/chat/completions",)"
            R"("body":{"model":"qwen3.8-max","messages":[{"role":"user","content":"hi"}]}})");
}

TEST(BatchInput, RefusalsNameTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    CommandError::Kind kind = CommandError::Kind::Runtime;
  };
  const std::string deep = R"({"custom_id":"d","body":)" + std::string(300, '[');
  const Case cases[] = {
      {"not UTF-8", request("a") + "\n{\"custom_id\":\"\xff\"}\n", "in.txt: line 2 is not UTF-8"},
      {"not UTF-8 in plain text", "fine\nbad \xc3\x28\n", "in.txt: line 2 is not UTF-8"},
      {"not JSON", request("a") + "\n{\"custom_id\":\n", "in.txt: line 2 is not JSON (column 14)"},
      {"trailing text", request("a") + " x", "in.txt: line 1 is not JSON (column 139)"},
      {"control character in a string", "{\"custom_id\":\"a\tb\"}",
       "in.txt: line 1 is not JSON (column 16)"},
      {"an array", request("a") + "\n[1]\n", "in.txt: line 2 is not a JSON object"},
      {"a lone surrogate", R"({"custom_id":"\ud83d"})", "in.txt: line 1 is not JSON (column 21)"},
      {"a number with nothing after its point", R"({"custom_id":1.})",
       "in.txt: line 1 is not JSON (column 16)"},
      {"a leading zero", R"({"custom_id":01})", "in.txt: line 1 is not JSON (column 15)"},
      {"a bad escape", R"({"custom_id":"\x"})", "in.txt: line 1 is not JSON (column 16)"},
      {"a missing comma", R"({"a":1 "b":2})", "in.txt: line 1 is not JSON (column 8)"},
      {"empty line", request("a") + "\n\n" + request("b"), "in.txt: line 2 is empty"},
      {"no custom_id", R"({"method":"POST","url":"/u","body":{"model":"m"}})",
       "in.txt: line 1 lacks \"custom_id\" (a string)"},
      {"numeric custom_id", R"({"custom_id":1,"method":"POST","url":"/u","body":{"model":"m"}})",
       "in.txt: line 1 lacks \"custom_id\" (a string)"},
      {"no method", R"({"custom_id":"a","url":"/u","body":{"model":"m"}})",
       "in.txt: line 1 lacks \"method\" (a string)"},
      {"no url", R"({"custom_id":"a","method":"POST","body":{"model":"m"}})",
       "in.txt: line 1 lacks \"url\" (a string)"},
      {"body not an object", R"({"custom_id":"a","method":"POST","url":"/u","body":"x"})",
       "in.txt: line 1 lacks \"body\" (an object)"},
      {"model nested deeper",
       R"({"custom_id":"a","method":"POST","url":"/u","body":{"x":{"model":"m"}}})",
       "in.txt: line 1 lacks \"body.model\" (a string)"},
      {"duplicate custom_id", request("a") + "\n" + request("b") + "\n" + request("a"),
       "in.txt: line 3 repeats the custom_id \"a\" of line 1"},
      {"second url", request("a") + "\n" + request("b", "qwen3.8-max", "/v1/embeddings"),
       "in.txt: line 2 asks for the url \"/v1/embeddings\", line 1 for \"/v1/chat/completions\" — "
       "a batch takes one url"},
      {"second model", request("a") + "\n" + request("b", "qwen3.8-flash"),
       "in.txt: line 2 asks for the model \"qwen3.8-flash\", line 1 for \"qwen3.8-max\" — a batch "
       "takes one model"},
      {"model the catalog lacks", request("a", "qwen-plus"),
       "in.txt: line 1: unknown chat model qwen-plus — the catalog knows: qwen3.8-max",
       CommandError::Kind::Usage},
      {"nested too deep", deep, "in.txt: line 1 is nested deeper than 256 levels"},
      {"line over 6 MB", request("a") + "\n" + std::string(MAX_LINE_BYTES + 1, 'x') + "\n",
       "in.txt: line 2 is longer than 6 MB"},
      {"line over 6 MB at the end", "ok\n" + std::string(MAX_LINE_BYTES + 1, 'x'),
       "in.txt: line 2 is longer than 6 MB"},
      {"only blank lines", "\n \n", "in.txt holds no requests"},
      {"nothing", "", "in.txt holds no requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked got = check(c.text);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().message, c.message);
    EXPECT_EQ(got.result.error().kind, c.kind);
  }
}

TEST(BatchInput, CountLimitsAreThoseOfTheService) {
  std::string many;
  for (std::size_t i = 0; i <= MAX_LINES; ++i) many += "p\n";
  const Checked over = check(many);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error().message, "in.txt holds more than 50,000 requests");
  many.resize(many.size() - 2);
  const Checked at_limit = check(many);
  ASSERT_TRUE(at_limit.result.has_value());
  EXPECT_EQ(at_limit.result->requests, MAX_LINES);
  EXPECT_EQ(at_limit.result->custom_ids[MAX_LINES - 1], "line-50000");
}

TEST(BatchInput, FailedReadsAndTheSizeLimitStopTheCheck) {
  const ReadFn broken = [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
    return std::unexpected("Input/output error");
  };
  auto got = check_input(broken, "in.txt", PROMPTS, CATALOG_LIKE, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "cannot read in.txt: Input/output error");

  // An endless stream of blank lines ends at the size limit: every read
  // is counted, not only the lines that hold requests.
  const ReadFn endless = [](char* buffer,
                            std::size_t capacity) -> std::expected<std::size_t, std::string> {
    std::memset(buffer, ' ', capacity);
    for (std::size_t i = 999; i < capacity; i += 1000) buffer[i] = '\n';
    return capacity;
  };
  got = check_input(endless, "-", PROMPTS, CATALOG_LIKE, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "- is larger than 500 MB");
}

TEST(BatchInput, Grouping) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(20000), "20,000");
  EXPECT_EQ(grouped(1234567), "1,234,567");
}

}  // namespace
}  // namespace nimbra::batch_lane

namespace nimbra::batch_lane {
namespace {

TEST(BatchInput, CustomIdsFindRepeatsAcrossGrowth) {
  CustomIds ids;
  for (std::size_t i = 0; i < 5000; ++i)
    ASSERT_FALSE(ids.add("id-" + std::to_string(i)).has_value()) << i;
  EXPECT_EQ(ids.add("id-0"), std::optional<std::size_t>(0));
  EXPECT_EQ(ids.add("id-4999"), std::optional<std::size_t>(4999));
  EXPECT_EQ(ids.add(""), std::nullopt);
  EXPECT_EQ(ids.add(""), std::optional<std::size_t>(5000));
  EXPECT_EQ(ids.size(), 5001U);
  EXPECT_EQ(ids[4999], "id-4999");
  EXPECT_EQ(ids[5000], "");
}

}  // namespace
}  // namespace nimbra::batch_lane
