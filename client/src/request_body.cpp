// The streamed request body: the JSON text around each data URL serialised
// once, and every inlined file encoded a chunk at a time as it is sent.
#include "nimbra/request_body.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wire {
namespace {

using Json = nlohmann::ordered_json;

// Input bytes encoded at a time: a multiple of 3, so that only the file's
// last chunk can end in padding; 48 KiB in, 64 KiB of Base64 out.
constexpr std::size_t CHUNK_INPUT = 49152;
static_assert(CHUNK_INPUT % 3 == 0);

constexpr std::string_view PLACE_HOLDER = std::string_view("\0inline-file:", 13);

std::uint64_t base64_size(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// Standard Base64 with "=" padding of `n` bytes into `out`, which holds
// base64_size(n) characters and the NUL OpenSSL ends them with; returns the
// characters, without the NUL.
std::size_t encode_base64(const unsigned char* in, std::size_t n, char* out) {
  return static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(n)));
}

std::string dump(const Json& leaf) {
  return leaf.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The index a place-holder stands for, or -1 for any other text.
long place_holder_index(const std::string& text, std::size_t files) {
  if (!text.starts_with(PLACE_HOLDER)) return -1;
  const std::string_view digits = std::string_view(text).substr(PLACE_HOLDER.size());
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return -1;
  const long index = std::stol(std::string(digits));
  return static_cast<std::size_t>(index) < files ? index : -1;
}

// Writes `value` as the compact dump would, cutting the text at every data URL.
class Serialiser {
 public:
  Serialiser(const std::vector<InlineFile>& files, std::vector<int>& uses)
      : files_(files), uses_(uses) {}

  void value(const Json& v) {
    if (v.is_object()) {
      text_ += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) text_ += ',';
        first = false;
        text_ += dump(Json(it.key()));
        text_ += ':';
        value(it.value());
      }
      text_ += '}';
    } else if (v.is_array()) {
      text_ += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) text_ += ',';
        first = false;
        value(item);
      }
      text_ += ']';
    } else if (const long index =
                   v.is_string()
                       ? place_holder_index(v.get_ref<const std::string&>(), files_.size())
                       : -1;
               index >= 0) {
      ++uses_[static_cast<std::size_t>(index)];
      text_ += "\"data:" + files_[static_cast<std::size_t>(index)].mime + ";base64,";
      flush();
      const auto size = base64_size(files_[static_cast<std::size_t>(index)].size);
      pieces_.push_back({{}, static_cast<int>(index), size});
      text_ = "\"";
    } else {
      text_ += dump(v);
    }
  }

  std::vector<RequestBody::Piece> finish() {
    flush();
    return std::move(pieces_);
  }

 private:
  void flush() {
    if (text_.empty()) return;
    const auto size = text_.size();
    pieces_.push_back({std::move(text_), -1, size});
    text_.clear();
  }

  const std::vector<InlineFile>& files_;
  std::vector<int>& uses_;
  std::string text_;
  std::vector<RequestBody::Piece> pieces_;
};

}  // namespace

std::string InlineFiles::add(InlineFile file) {
  files_.push_back(std::move(file));
  return std::string(PLACE_HOLDER) + std::to_string(files_.size() - 1);
}

std::expected<RequestBody, std::string> RequestBody::build(const Json& document,
                                                           InlineFiles files) {
  RequestBody body;
  body.files_ = std::move(files.files_);
  std::vector<int> uses(body.files_.size(), 0);
  Serialiser serialiser(body.files_, uses);
  try {
    serialiser.value(document);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("cannot write the request body: ") + e.what());
  }
  if (std::ranges::any_of(uses, [](int n) { return n != 1; }))
    return std::unexpected(
        std::string("cannot write the request body: a file's place is not held once"));
  body.pieces_ = serialiser.finish();
  for (const Piece& piece : body.pieces_) body.size_ += piece.size;
  body.pread_ = ::pread;
  return body;
}

// Reads `count` bytes of the file at `offset` into raw_; a file that ends
// before them has shrunk since its check.
std::expected<void, std::string> RequestBody::read_input(const InlineFile& file,
                                                         std::uint64_t offset, std::size_t count) {
  raw_.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        pread_(file.fd.get(), raw_.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + file.path + ": " + posix::error_text(errno));
    if (n == 0) return std::unexpected(file.path + " changed while it was being sent");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Encodes whole groups of the file, from the one at_ is in: straight into
// `out` when at_ starts a group and `room` holds one, else into chunk_ (the
// caller then copies from it). Returns the characters written into `out`.
std::expected<std::size_t, std::string> RequestBody::encode_next(const InlineFile& file, char* out,
                                                                 std::size_t room) {
  const std::uint64_t group = at_ / 4;
  const std::uint64_t offset = group * 3;
  // OpenSSL ends its text with a NUL: one byte of `room` stays for it.
  const bool direct = at_ % 4 == 0 && room >= 5;
  const std::uint64_t limit =
      direct ? std::min<std::uint64_t>(CHUNK_INPUT, (room - 1) / 4 * 3) : CHUNK_INPUT;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, file.size - offset));
  if (auto read = read_input(file, offset, count); !read) return std::unexpected(read.error());
  const auto* in = reinterpret_cast<const unsigned char*>(raw_.data());
  if (direct) return encode_base64(in, count, out);
  chunk_.resize(base64_size(count) + 1);
  chunk_.resize(encode_base64(in, count, chunk_.data()));
  chunk_at_ = group * 4;
  return 0;
}

std::expected<void, std::string> check_file_end(const InlineFile& file, const PreadFn& reader) {
  char extra = 0;
  ssize_t n;
  do {
    n = reader(file.fd.get(), &extra, 1, static_cast<off_t>(file.size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("cannot read " + file.path + ": " + posix::error_text(errno));
  if (n > 0) return std::unexpected(file.path + " changed while it was being sent");
  const auto unchanged = posix::unchanged_since(file.fd.get(), file.opened);
  if (!unchanged)
    return std::unexpected("cannot read " + file.path + ": " +
                           posix::error_text(unchanged.error()));
  if (!*unchanged) return std::unexpected(file.path + " changed while it was being sent");
  return {};
}

std::expected<void, std::string> RequestBody::check_end(const InlineFile& file) {
  return check_file_end(file, pread_);
}

std::expected<std::size_t, std::string> RequestBody::read(char* out, std::size_t capacity) {
  if (!failure_.empty()) return std::unexpected(failure_);
  std::size_t done = 0;
  while (done < capacity && piece_ < pieces_.size()) {
    const Piece& piece = pieces_[piece_];
    if (at_ == piece.size) {
      if (piece.file >= 0) {
        if (auto ended = check_end(files_[static_cast<std::size_t>(piece.file)]); !ended) {
          failure_ = ended.error();
          break;
        }
      }
      ++piece_;
      at_ = 0;
      chunk_.clear();
      continue;
    }
    std::string_view source;
    std::uint64_t from = 0;
    if (piece.file < 0) {
      source = piece.text;
      from = at_;
    } else {
      if (at_ < chunk_at_ || at_ >= chunk_at_ + chunk_.size()) {
        chunk_.clear();
        auto written =
            encode_next(files_[static_cast<std::size_t>(piece.file)], out + done, capacity - done);
        if (!written) {
          failure_ = written.error();
          break;
        }
        if (*written > 0) {
          done += *written;
          at_ += *written;
          continue;
        }
      }
      source = chunk_;
      from = at_ - chunk_at_;
    }
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity - done, source.size() - from));
    std::memcpy(out + done, source.data() + from, n);
    done += n;
    at_ += n;
  }
  // What was copied before a failure still goes out; the next call fails.
  if (done == 0 && !failure_.empty()) return std::unexpected(failure_);
  return done;
}

bool RequestBody::seek(std::uint64_t offset) {
  if (offset > size_) return false;
  chunk_.clear();
  piece_ = 0;
  while (piece_ < pieces_.size() && offset > pieces_[piece_].size) {
    offset -= pieces_[piece_].size;
    ++piece_;
  }
  at_ = offset;
  return true;
}

}  // namespace wire
