// The bounded JSON reader: the nesting and value limits at their edges,
// syntax faults, and numbers beyond 64 bits.
#include "orvik/bounded_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using bounded_json::Fault;
using bounded_json::MAX_DEPTH;
using bounded_json::MAX_VALUES;

std::string nested(std::size_t levels, char open, char close, std::string_view inner = "") {
  return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

// `count` values: an array of count - 1 zeros.
std::string values(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 1; i < count; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

TEST(BoundedJson, NestingUpToTheLimitIsRead) {
  for (const char* shape : {"[]", "{}"}) {
    SCOPED_TRACE(shape);
    std::string text;
    // Objects nest through a member each: {"a":{"a":…}}.
    if (shape[0] == '[') {
      text = nested(MAX_DEPTH, '[', ']', "1");
    } else {
      for (std::size_t i = 0; i < MAX_DEPTH; ++i) text += "{\"a\":";
      text += "1" + std::string(MAX_DEPTH, '}');
    }
    const auto parsed = bounded_json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->dump(), text);
  }
}

TEST(BoundedJson, LimitsArePassedByOne) {
  struct Case {
    const char* name;
    std::string text;
    Fault fault;
  };
  std::string deep_objects;
  for (std::size_t i = 0; i <= MAX_DEPTH; ++i) deep_objects += "{\"a\":";
  const Case cases[] = {
      {"one level too deep", nested(MAX_DEPTH + 1, '[', ']'), Fault::Depth},
      {"objects one level too deep", deep_objects + "1" + std::string(MAX_DEPTH + 1, '}'),
       Fault::Depth},
      // Never finished: the limit ends the reading before the end is seen.
      {"an endless opening", std::string(10'000'000, '['), Fault::Depth},
      {"deep inside a shallow value", "{\"x\":[1,2," + nested(MAX_DEPTH, '[', ']') + "]}",
       Fault::Depth},
      {"one value too many", values(MAX_VALUES + 1), Fault::Values},
      {"a syntax fault", "{\"a\":}", Fault::Syntax},
      {"something after the value", "{} {}", Fault::Syntax},
      {"empty", "", Fault::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = bounded_json::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().fault, c.fault);
    EXPECT_EQ(parsed.error().reason.empty(), c.fault != Fault::Syntax);
  }
  EXPECT_TRUE(bounded_json::parse(values(MAX_VALUES)).has_value());
}

TEST(BoundedJson, SyntaxFaultsKeepTheReadersDescription) {
  const auto parsed = bounded_json::parse("");
  ASSERT_FALSE(parsed.has_value());
  // The reader's own words, asked of it here: they may change with its version.
  std::string says;
  try {
    says = nlohmann::json::parse("").dump();  // never: "" is no JSON
  } catch (const nlohmann::json::parse_error& e) {
    says = e.what();
  }
  ASSERT_FALSE(says.empty());
  EXPECT_EQ(parsed.error().reason, says);
}

TEST(BoundedJson, BigIntegersAndDuplicateMembers) {
  const auto parsed =
      bounded_json::parse(R"({"n":18446744073709551616,"m":-123456789012345678901234567890,)"
                          R"("k":1,"k":2})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)["n"].is_number_float());
  EXPECT_DOUBLE_EQ((*parsed)["n"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE((*parsed)["m"].is_number_float());
  EXPECT_EQ((*parsed)["k"], 2);
  // The plain value type reads the same.
  EXPECT_TRUE(bounded_json::parse<nlohmann::json>("[18446744073709551616]").has_value());
}

}  // namespace
