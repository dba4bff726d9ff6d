/*
 * Checks three helpers that shape chat answers. usage_summary turns a usage object into a one-line
 * token count, or nullopt when the object or a count has the wrong type. check_mentions_json
 * requires a json_object format to go with a prompt or system text that mentions JSON.
 * add_answer_options appends search and response_format members after the body's existing ones.
 */
#include "chat_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra {
namespace {

using Json = nlohmann::ordered_json;

TEST(ChatOptions, UsageSummary) {
  struct Case {
    const char* name;
    const char* usage;
    std::optional<std::string> want;
  } cases[] = {
      {"with reasoning",
       R"({"prompt_tokens":12,"completion_tokens":34,"completion_tokens_details":)"
       R"({"reasoning_tokens":20},"total_tokens":46})",
       "tokens: 12 in · 34 out (20 reasoning)"},
      {"without reasoning", R"({"prompt_tokens":1,"completion_tokens":0})", "tokens: 1 in · 0 out"},
      {"a count of the wrong type", R"({"prompt_tokens":"1","completion_tokens":2})", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reasoning count is shown only when completion_tokens_details carries it; total_tokens is
    // never printed.
    EXPECT_EQ(usage_summary(Json::parse(c.usage)), c.want);
  }
}

TEST(ChatOptions, JsonObjectNeedsTheWordSomewhere) {
  const Json object = {{"type", "json_object"}};
  EXPECT_TRUE(check_mentions_json(object, "give JSON", std::nullopt));
  // The word is matched without regard to case, in the prompt or in the system text, but must
  // appear as written.
  EXPECT_TRUE(check_mentions_json(object, "list", std::string("as jSoN")));
  EXPECT_FALSE(check_mentions_json(object, "list", std::string("as J-S-O-N")));
  // Only json_object needs the word; json_schema passes with none.
  EXPECT_TRUE(check_mentions_json(Json{{"type", "json_schema"}}, "list", std::nullopt));
}

TEST(ChatOptions, AnswerOptionsFollowTheBody) {
  Json body = {{"model", "m"}, {"stream", true}};
  add_answer_options(body, true, Json{{"type", "json_object"}});
  EXPECT_EQ(body.dump(), R"({"model":"m","stream":true,"enable_search":true,)"
                         R"("search_options":{"forced_search":true},)"
                         R"("response_format":{"type":"json_object"}})");
  Json plain = {{"model", "m"}};
  // With search off and no format, the body stays as it was.
  add_answer_options(plain, false, std::nullopt);
  EXPECT_EQ(plain.dump(), R"({"model":"m"})");
}

}  // namespace
}  // namespace nimbra
