// The streamed request body: the same bytes as the compact dump of the
// document with every data URL written out, whatever the reader's buffer,
// the file sizes around the chunk boundaries, or short reads; files that
// change after their check stop it.
#include "nimbra/request_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/bytes.hpp"

namespace {

using test_bytes::base64;
using test_bytes::random_bytes;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using posix::OwnedFd;
using wire::InlineFile;
using wire::InlineFiles;
using wire::RequestBody;

class Body : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimbra-body-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file and opens it as the body will send it.
  InlineFile file(const std::string& name, const std::string& bytes,
                  const std::string& mime = "image/png") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    // Written an hour ago, as far as its times tell: a rewrite by a test
    // gets new times even within the clock tick of this write.
    const timespec earlier[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);
    InlineFile f;
    f.fd = OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(f.fd.get(), 0);
    f.opened = posix::identity_of(f.fd.get()).value_or(posix::FileIdentity{});
    f.size = bytes.size();
    f.path = name;
    f.mime = mime;
    return f;
  }
  [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

// Everything the body yields, asked for `capacity` bytes at a time.
std::expected<std::string, std::string> drain(RequestBody& body, std::size_t capacity) {
  std::string out;
  std::vector<char> buffer(capacity);
  for (;;) {
    const auto n = body.read(buffer.data(), capacity);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// A document with place-holders in an object member, an array and a nested
// array, next to texts that need escaping or replacing.
// Its implicit moves are noexcept although nlohmann's can, in principle, throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Document {
  Json doc;
  Json expected;  // the same with the data URLs written out
};

Document document_with(InlineFiles& files, std::vector<InlineFile> opened,
                       const std::vector<std::string>& contents) {
  Document d;
  Json content = Json::array();
  Json expected_content = Json::array();
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const std::string url = "data:" + opened[i].mime + ";base64," + base64(contents[i]);
    content.push_back(Json{{"image", files.add(std::move(opened[i]))}});
    expected_content.push_back(Json{{"image", url}});
  }
  const auto frame = [](const Json& items) {
    return Json{
        {"model", "m\"\\\n\x01é"},
        {"input", {{"messages", {{{"role", "user"}, {"content", items}, {"text", "a cat"}}}}}},
        {"parameters",
         {{"bad", std::string("x\xff"
                              "y")},
          {"n", 3},
          {"f", 0.5},
          {"t", true},
          {"z", nullptr}}}};
  };
  d.doc = frame(content);
  d.expected = frame(expected_content);
  return d;
}

std::string simple_dump(const Json& doc) {
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST_F(Body, SameBytesAsTheSimpleDumpWhateverTheBufferAndFileSizes) {
  // Sizes around the 3-byte groups and the 48 KiB chunk of input.
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 49151, 49152, 49153, 100001};
  struct Case {
    const char* name;
    std::size_t pictures;
  } cases[] = {{"no picture", 0}, {"one picture", 1}, {"every size", sizes.size()}};
  for (const auto& c : cases) {
    for (const std::size_t capacity : {1u, 3u, 4u, 5u, 7u, 4096u, 65536u, 1u << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in reads of " + std::to_string(capacity));
      InlineFiles files;
      std::vector<InlineFile> opened;
      std::vector<std::string> contents;
      for (std::size_t i = 0; i < c.pictures; ++i) {
        const std::size_t size = c.pictures == 1 ? 49153 : sizes[i];
        contents.push_back(random_bytes(size, static_cast<unsigned>(i)));
        opened.push_back(file("p" + std::to_string(i) + ".png", contents.back(),
                              i % 2 ? "image/jpeg" : "image/png"));
      }
      const Document d = document_with(files, std::move(opened), contents);
      auto body = RequestBody::build(d.doc, std::move(files));
      ASSERT_TRUE(body.has_value()) << body.error();
      const std::string want = simple_dump(d.expected);
      EXPECT_EQ(body->size(), want.size());
      const auto got = drain(*body, capacity);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST_F(Body, ShortAndInterruptedReadsChangeNothing) {
  const std::string bytes = random_bytes(150001, 7);
  InlineFiles files;
  const std::string ph = files.add(file("a.webp", bytes, "image/webp"));
  auto body = RequestBody::build(Json{{"image", ph}}, std::move(files));
  ASSERT_TRUE(body.has_value());
  int calls = 0;
  body->set_reader([&calls](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
    if (++calls % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pread(fd, buffer, std::min<std::size_t>(count, 5), offset);
  });
  EXPECT_EQ(drain(*body, 65536).value(),
            R"({"image":"data:image/webp;base64,)" + base64(bytes) + R"("})");
}

TEST_F(Body, SeekSendsAgainFromAnyOffset) {
  const std::string bytes = random_bytes(60000, 3);
  InlineFiles files;
  const std::string ph = files.add(file("a.png", bytes));
  auto body = RequestBody::build(Json::array({"head", ph, "tail"}), std::move(files));
  ASSERT_TRUE(body.has_value());
  const std::string want = R"(["head","data:image/png;base64,)" + base64(bytes) + R"(","tail"])";
  ASSERT_EQ(drain(*body, 999).value(), want);
  for (const std::size_t offset : {0ul, 3ul, 9ul, 30ul, 30001ul, want.size() - 9, want.size()}) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(body->seek(offset));
    EXPECT_EQ(drain(*body, 4096).value(), want.substr(offset));
  }
  EXPECT_FALSE(body->seek(want.size() + 1));
}

TEST_F(Body, PlaceHoldersMustEachStandOnce) {
  struct Case {
    const char* name;
    int uses;
  } cases[] = {{"missing", 0}, {"twice", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InlineFiles files;
    const std::string ph = files.add(file("a.png", "x"));
    Json doc = Json::array();
    for (int i = 0; i < c.uses; ++i) doc.push_back(ph);
    const auto body = RequestBody::build(doc, std::move(files));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "cannot write the request body: a file's place is not held once");
  }
}

TEST_F(Body, AFileThatChangedAfterItsCheckStopsTheBody) {
  const std::string bytes = random_bytes(100000, 5);
  constexpr off_t SAME_SIZE = -1;  // rewritten in place with other bytes
  struct Case {
    const char* name;
    off_t new_size;
  } cases[] = {
      {"shrank to nothing", 0},
      {"shrank by one byte", 99999},
      {"grew by one byte", 100001},
      {"rewritten at the same size", SAME_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InlineFiles files;
    const std::string first = files.add(file("ok.png", "fine"));
    const std::string second = files.add(file("b.png", bytes));
    auto body = RequestBody::build(Json::array({first, second}), std::move(files));
    ASSERT_TRUE(body.has_value());
    if (c.new_size == SAME_SIZE)
      std::ofstream(path("b.png"), std::ios::binary | std::ios::in) << random_bytes(100000, 6);
    else
      ASSERT_EQ(::truncate(path("b.png").c_str(), c.new_size), 0);
    std::string sent;
    std::vector<char> buffer(4096);
    std::expected<std::size_t, std::string> n;
    while ((n = body->read(buffer.data(), buffer.size())) && *n > 0) sent.append(buffer.data(), *n);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), "b.png changed while it was being sent");
    EXPECT_LT(sent.size(), body->size());
    EXPECT_TRUE(sent.starts_with(R"(["data:image/png;base64,ZmluZQ==","data:image/png;base64,)"));
    // The failure stays: nothing more is ever sent.
    EXPECT_EQ(body->read(buffer.data(), buffer.size()).error(), n.error());
    EXPECT_EQ(body->read(buffer.data(), buffer.size()).error(), n.error());
  }
}

TEST_F(Body, AReadErrorNamesTheFile) {
  InlineFiles files;
  const std::string ph = files.add(file("a.png", "abc"));
  auto body = RequestBody::build(Json{{"i", ph}}, std::move(files));
  ASSERT_TRUE(body.has_value());
  body->set_reader([](int, void*, std::size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(drain(*body, 100).error(), "cannot read a.png: Input/output error");
}

}  // namespace
