// A fake upload host of the service's temporary storage on 127.0.0.1. It
// reads each multipart form as it arrives, without ever holding the file:
// the text fields are kept with their values, the file part only counted
// and check-summed, so a 300 MiB upload costs the test a few kilobytes. It
// also looks for one secret text in every byte it received. Then it answers
// as scripted, or stays silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bb {

// What one form post brought.
struct Upload {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::vector<std::string> part_names;                       // every part, in order
  std::vector<std::pair<std::string, std::string>> fields;   // the text parts
  std::string file_name;                                     // of the part with a filename
  std::string file_type;
  std::uint64_t file_size = 0;
  std::uint32_t file_crc = 0;  // zlib's crc32 of the file's bytes
  bool complete = false;       // the closing boundary arrived
  bool secret_seen = false;    // the secret was somewhere in what arrived
};

class UploadHost {
 public:
  explicit UploadHost(std::string secret);
  ~UploadHost();
  UploadHost(const UploadHost&) = delete;
  UploadHost& operator=(const UploadHost&) = delete;

  [[nodiscard]] std::string base_url() const;
  // The answer to every post (default: 200 with an empty body).
  void answer(int status, std::string body);
  // Read every post whole, then never answer.
  void stall() { stall_ = true; }
  [[nodiscard]] std::vector<Upload> uploads() const;

 private:
  void serve();
  void handle(int fd);

  std::string secret_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Upload> uploads_;
  std::thread thread_;
};

// zlib's crc32 of a file's bytes, read a mebibyte at a time.
[[nodiscard]] std::uint32_t file_crc(const std::string& path);

}  // namespace bb
