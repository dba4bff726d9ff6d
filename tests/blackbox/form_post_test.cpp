// Multipart form posts as the server receives them: the fields in order,
// the file part last with its bytes exactly, the key only where it belongs,
// and a file that changes while it is sent.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "nimbra/resolve.hpp"
#include "nimbra/wire.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-form-secret-1234";

// The file at `path`, open and checked at `size` bytes (which may differ
// from its real size, as when it changes after its check).
wire::FormFile form_file(const fs::path& path, std::uint64_t size) {
  wire::FormFile file;
  file.filename = path.filename().string();
  file.mime = "text/plain";
  file.file.fd = posix::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  file.file.size = size;
  file.file.opened = posix::identity_of(file.file.fd.get()).value_or(posix::FileIdentity{});
  file.file.path = path.string();
  return file;
}

// The body a form of these fields and this file makes with `boundary`.
std::string expected_body(const std::string& boundary, const std::vector<wire::FormField>& fields,
                          const std::string& filename, const std::string& content) {
  std::string body;
  for (const auto& f : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name +
            "\"\r\n\r\n" + f.value + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          filename + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + boundary +
          "--\r\n";
  return body;
}

std::string boundary_of(const Request& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string marker = "multipart/form-data; boundary=";
  return type.starts_with(marker) ? type.substr(marker.size()) : "(none in " + type + ")";
}

TEST(FormPost, WithTheKeySendsFieldsInOrderAndTheFileLast) {
  Sandbox sb;
  FakeServer server;
  std::string content = "line one\nline two\n";
  content += std::string("\0\xff binary", 9);
  const fs::path path = sb.write("input.jsonl", content);
  server.on("POST", "/compatible-mode/v1/files",
            Reply::json(200, R"({"id":"file-batch-1","object":"file"})"));
  const std::vector<wire::FormField> fields = {{"purpose", "batch"},
                                               {"note", "a \"quoted\" value"}};

  const std::string base = server.base_url();
  resolve::Host host = resolve::HOSTS[0];
  host.base_url = base;
  const auto answer = wire::post_form(host, KEY, "env:DASHSCOPE_API_KEY",
                                      server.base_url() + "/compatible-mode/v1/files", fields,
                                      form_file(path, content.size()), 30);

  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"id":"file-batch-1","object":"file"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const Request& r = requests[0];
  EXPECT_EQ(r.header("Authorization").value_or(""), std::string("Bearer ") + KEY);
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, expected_body(boundary_of(r), fields, "input.jsonl", content));
}

TEST(FormPost, WithoutTheKeyReturnsAnyAnswerWhole) {
  Sandbox sb;
  FakeServer server;
  const fs::path path = sb.write("clip.wav", "RIFF....WAVE");
  const std::string xml =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>";
  server.on("POST", "/", Reply::text(403, "application/xml", xml));
  const std::vector<wire::FormField> fields = {{"OSSAccessKeyId", "id"}, {"policy", "p"}};

  const auto answer =
      wire::post_form_anonymous(server.base_url() + "/", fields, form_file(path, 12), 30);

  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, xml);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].body,
            expected_body(boundary_of(requests[0]), fields, "clip.wav", "RIFF....WAVE"));
}

TEST(FormPost, AFileThatChangedStopsTheUpload) {
  Sandbox sb;
  struct Case {
    const char* name;
    std::uint64_t checked_size;  // what the check saw; the file holds 10 bytes
    bool rewritten;              // rewritten in place after its check
  } cases[] = {{"shrank", 20, false}, {"grew", 5, false}, {"rewritten at the same size", 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = sb.write("clip.wav", "0123456789");
    FakeServer server;
    server.on("POST", "/", Reply::json(200, "{}"));
    auto file = form_file(path, c.checked_size);
    if (c.rewritten) {
      sb.write("clip.wav", "9876543210");
      fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(5));
    }
    const auto answer = wire::post_form_anonymous(server.base_url() + "/", {}, std::move(file), 30);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), path.string() + " changed while it was being sent");
  }
}

TEST(FormPost, NoAnswerNamesTheHostWithoutItsCredentials) {
  Sandbox sb;
  const fs::path path = sb.write("clip.wav", "x");
  const auto answer =
      wire::post_form_anonymous("http://user:s3cret@127.0.0.1:1/", {}, form_file(path, 1), 30);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("transport to 127.0.0.1:1: ")) << answer.error();
  EXPECT_EQ(answer.error().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace bb
