#include "orvik/json_pointer.hpp"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

TEST(JsonPointer, WalksObjectsAndArraysAndNeverThrows) {
  const Json value = Json::parse(R"({"a":{"b":[10,{"c":"x"}]},"s":"str"})");
  EXPECT_EQ(*json_pointer::at(value, "/a/b/0"), 10);
  EXPECT_EQ(*json_pointer::string_at(value, "/a/b/1/c"), "x");
  EXPECT_EQ(json_pointer::at(value, ""), &value);
  for (const char* missing : {"/a/b/2", "/a/b/x", "/a/b/01", "/a/b/-", "/s/0", "/nope", "a"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(json_pointer::at(value, missing), nullptr);
  }
  EXPECT_EQ(json_pointer::string_at(value, "/a"), nullptr);  // present, but not a string
  EXPECT_EQ(json_pointer::or_null(value, "/nope"), nullptr);
}

}  // namespace
