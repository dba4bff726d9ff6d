// The temporary storage's pure parts: which upload hosts are acceptable,
// the names files get there, the form's fields and the refusal texts.
#include "storage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbra {
namespace {

TEST(Storage, OnlyHttpsOrLoopbackUploadHosts) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://dashscope-file-mgr.oss-cn-beijing.aliyuncs.com", true},
      {"https://bucket.example.com:8443/", true},
      {"http://127.0.0.1:4000", true},
      {"http://localhost/", true},
      {"http://[::1]:9", true},
      {"http://storage.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"https://host/path", false},
      {"https://user:pw@host", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(acceptable_upload_host(c.url), c.want);
  }
}

// Only the last path component is kept and each byte outside the plain set becomes an underscore,
// so each two-byte "é" gives "__"; an empty result or ".." falls back to "upload".
TEST(Storage, FileNamesKeepOnlyPlainCharacters) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {{"dir/talk.mp3", "talk.mp3"},
               {"my talk (1).wav", "my_talk__1_.wav"},
               {"/x/\xc3\xa9t\xc3\xa9.flac", "__t__.flac"},
               {"dir/", "upload"},
               {"..", "upload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_file_name(c.path), c.want);
  }
}

TEST(Storage, RefusalsShowTheStorageWordsBoundedAndEscaped) {
  const std::string long_message(400, 'm');
  const struct {
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, "<Error><Code>AccessDenied</Code><Message>Policy expired.</Message></Error>",
       "HTTP 403 — [AccessDenied] Policy expired."},
      {400, "<Error><Code>Bad\nCode</Code><Message>" + long_message + "</Message></Error>",
       "HTTP 400 — [Bad] " + std::string(300, 'm')},
      {403, "<Error><Message>\x1b[31mred</Message></Error>", "HTTP 403 — [] \\u{1b}[31mred"},
      {502, "Bad gateway\nmore", "HTTP 502 — Bad gateway"},
      {500, "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(upload_refusal(c.status, c.body), c.want);
  }
}

// The fields come in a fixed order, then the object key as given and a success status of 200. The
// timeout starts at 10 s, and a 300 MiB upload adds 4800 s, 16 s per MiB.
TEST(Storage, PolicyFieldsInTheirOrderAndDeadlines) {
  const auto policy = read_policy(nlohmann::ordered_json::parse(
      R"({"data":{"policy":"P","signature":"S","upload_dir":"d","upload_host":"https://h",)"
      R"("max_file_size_mb":1024,"oss_access_key_id":"I","x_oss_object_acl":"private",)"
      R"("x_oss_forbid_overwrite":"true"}})"));
  ASSERT_TRUE(policy.has_value()) << policy.error();
  std::string fields;
  for (const auto& field : upload_fields(*policy, "d/f.mp3"))
    fields += field.name + "=" + field.value + ";";
  EXPECT_EQ(fields,
            "OSSAccessKeyId=I;Signature=S;policy=P;x-oss-object-acl=private;"
            "x-oss-forbid-overwrite=true;key=d/f.mp3;success_action_status=200;");
  EXPECT_EQ(upload_timeout_s(0), 10);
  EXPECT_EQ(upload_timeout_s(std::uint64_t{300} << 20), 10 + 4800);
}

}  // namespace
}  // namespace nimbra
