// Request bodies that inline local pictures are written while they are
// sent: the fake server must receive exactly the bytes of the simple way (the
// compact dump of the document with every data URL written out), with a
// Content-Length known in advance; a picture that changes between its check
// and its send stops the transfer; and many large pictures fit in a small
// address space.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/bytes.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

using test_bytes::base64;
using test_bytes::random_bytes;

using Json = nlohmann::ordered_json;

constexpr const char* SYNC_PATH = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr const char* VIDEO_PATH = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr std::size_t TEN_MIB = 10485760;

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64(bytes);
}

// The request built the simple way: the whole document, dumped compactly.
std::string simple(const Json& doc) {
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class BodyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-body-test-key";
    server.on("POST", SYNC_PATH,
              Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                   server.base_url() + R"(/files/out.png"}]}}]}})"));
    server.on("GET", "/files/out.png", Reply::text(200, "image/png", "PNG"));
    server.on("POST", VIDEO_PATH, Reply::json(200, R"({"output":{"task_id":"v-1"}})"));
  }

  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }

  // The messages body of `image "{prompt}" --edit …` for these data URLs.
  static Json edit_document(const std::vector<std::string>& urls, const std::string& prompt) {
    Json content = Json::array();
    for (const auto& url : urls) content.push_back(Json{{"image", url}});
    content.push_back(Json{{"text", prompt}});
    return Json{{"model", "qwen-image-edit-max"},
                {"input", {{"messages", Json::array({{{"role", "user"}, {"content", content}}})}}},
                {"parameters", {{"prompt_extend", true}, {"watermark", false}}}};
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(BodyStream, ImageEditBodiesAreTheSimpleDumpByteForByte) {
  // Sizes that end on each of the three Base64 groupings, and pictures larger
  // than a chunk of the encoder.
  const std::vector<std::pair<std::string, std::size_t>> pictures = {{"one.png", 1},
                                                                     {"two.JPG", 2},
                                                                     {"three.webp", 3},
                                                                     {"big.gif", 200002},
                                                                     {"bigger.tiff", 70001}};
  const std::vector<std::string> mimes = {"image/png", "image/jpeg", "image/webp", "image/gif",
                                          "image/tiff"};
  std::vector<std::string> paths, urls;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::string bytes = random_bytes(pictures[i].second, static_cast<unsigned>(i));
    paths.push_back(sb.write(pictures[i].first, bytes).string());
    urls.push_back(data_url(mimes[i], bytes));
  }
  struct Case {
    const char* name;
    std::size_t count;
  } cases[] = {{"no picture", 0}, {"one picture", 1}, {"five pictures", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"image", "é \"quoted\" \\ prompt\t"};
    if (c.count == 0) {
      args.insert(args.end(), {"--model", "qwen-image-max"});
    }
    for (std::size_t i = 0; i < c.count; ++i) args.insert(args.end(), {"--edit", paths[i]});
    const std::size_t before = server.requests().size();
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);  // the post and the download
    const Request& post = requests[before];
    Json want = edit_document(
        std::vector<std::string>(urls.begin(), urls.begin() + static_cast<long>(c.count)), args[1]);
    if (c.count == 0) want["model"] = "qwen-image-max";
    EXPECT_EQ(post.body, simple(want));
    EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
    EXPECT_EQ(post.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
  }
}

TEST_F(BodyStream, VideoFirstAndLastFrameAreTheSimpleDumpByteForByte) {
  const std::string first = random_bytes(100000, 11);
  const std::string last = random_bytes(65537, 12);
  const std::string first_path = sb.write("first.png", first).string();
  const std::string last_path = sb.write("last.jpeg", last).string();
  const Result r = sb.run({"video", "dawn", "--model", "wan2.7-i2v", "--image", first_path,
                           "--last-frame", last_path, "--duration", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json want = {
      {"model", "wan2.7-i2v"},
      {"input",
       {{"prompt", "dawn"},
        {"media", Json::array({{{"type", "first_frame"}, {"url", data_url("image/png", first)}},
                               {{"type", "last_frame"}, {"url", data_url("image/jpeg", last)}}})}}},
      {"parameters", {{"prompt_extend", true}, {"watermark", false}, {"duration", 5}}}};
  EXPECT_EQ(requests[0].body, simple(want));
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
}

// One connection on 127.0.0.1: reads the request head and the first body
// byte, runs `meddle`, then reads on until the client is done, and answers
// only a complete body.
class MeddlingServer {
 public:
  explicit MeddlingServer(std::function<void()> meddle) : meddle_(std::move(meddle)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MeddlingServer() {
    wait();
    ::close(fd_);
  }
  // Until the one connection is over.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t content_length = 0;
  std::size_t received = 0;

 private:
  void serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string data;
    char buf[65536];
    std::size_t end = std::string::npos;
    while (end == std::string::npos || data.size() < end + 5) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (end == std::string::npos) end = data.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
      const auto at = data.find("Content-Length: ");
      if (at != std::string::npos) content_length = std::stoul(data.substr(at + 16));
      received = data.size() - end - 4;
      meddle_();
      while (received < content_length) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
      if (received == content_length) {
        const std::string answer = R"({"output":{"task_id":"t"}})";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    ::close(conn);
  }

  std::function<void()> meddle_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BodyStream, APictureThatChangesBeforeItIsSentStopsTheTransfer) {
  // Three pictures of 10 MiB: the last one is changed once the server has
  // the first body byte. Socket buffers hold a few MiB at most, so the
  // client cannot have read that picture yet.
  constexpr off_t SAME_SIZE = -1;  // rewritten in place with other bytes
  struct Case {
    const char* name;
    off_t size;
  } cases[] = {{"shrinks", 1000},
               {"grows", static_cast<off_t>(TEN_MIB) + 1},
               {"is rewritten at the same size", SAME_SIZE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture(TEN_MIB, 'x');
    std::vector<std::string> args = {"image", "p"};
    for (const char* name : {"a.png", "b.png", "c.png"})
      args.insert(args.end(), {"--edit", sb.write(name, picture).string()});
    const fs::path last = sb.home() / "c.png";
    // Written an hour ago, as far as its times tell: the rewrite gets new
    // times even within the clock tick of this write.
    const timespec earlier[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, last.c_str(), earlier, 0), 0);
    MeddlingServer meddling([&] {
      if (c.size != SAME_SIZE) {
        EXPECT_EQ(::truncate(last.c_str(), c.size), 0);
        return;
      }
      const int fd = ::open(last.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string other(TEN_MIB, 'y');
      EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
      ::close(fd);
    });
    sb.use_server(meddling.base_url());
    const Result r = sb.run(args);
    meddling.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvik-nimbra: " + last.string() + " changed while it was being sent\n");
    const std::string url = data_url("image/png", picture);
    EXPECT_EQ(meddling.content_length, simple(edit_document({url, url, url}, "p")).size());
    EXPECT_LT(meddling.received, meddling.content_length);
    EXPECT_TRUE(sb.entries_in(gallery()).empty());
  }
}

TEST_F(BodyStream, TwentyPicturesOfTenMiBFitInAQuarterGiBAddressSpace) {
  // Sparse files: zeros, taking no disk space. Held whole, their data URLs
  // alone would need 280 MiB.
  std::vector<std::string> args = {"image", "p"};
  for (int i = 0; i < 20; ++i) {
    const fs::path path = sb.root() / ("zero" + std::to_string(i) + ".png");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(TEN_MIB)), 0);
    ::close(fd);
    args.insert(args.end(), {"--edit", path.string()});
  }
  const Result r = sb.run_capped(args, std::size_t{256} << 20, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The simple dump, with a short stand-in for each data URL put back.
  const std::string url = data_url("image/png", std::string(TEN_MIB, '\0'));
  const std::string frame = simple(edit_document(std::vector<std::string>(20, "URL"), "p"));
  std::string want;
  for (std::size_t at = 0;;) {
    const auto next = frame.find("\"URL\"", at);
    want.append(frame, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    want += '"' + url + '"';
    at = next + 5;
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body.size(), want.size());
  EXPECT_TRUE(requests[0].body == want);  // not EXPECT_EQ: 280 MiB would be printed
}

}  // namespace
}  // namespace bb
