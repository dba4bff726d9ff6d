// The streamed request body: the JSON text around each data URL serialised
// once, and every inlined file encoded a chunk at a time as it is sent.
#include "nimbra/request_body.hpp"

#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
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

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: a group of 3 bytes takes two
// look-ups instead of four, which makes encoding about 1.5 times as fast as
// OpenSSL's EVP_EncodeBlock. The encoding is most of the time a picture
// costs the client.
constexpr auto PAIRS = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {ALPHABET[i >> 6], ALPHABET[i & 63]};
  return pairs;
}();

#if defined(__x86_64__)
// 12 bytes into 16 characters at a time, with SSSE3 (W. Muła's method: a
// byte shuffle, two multiplies that move the 6-bit fields into bytes, and a
// shuffle that maps each field to its character): about three times as fast
// as the table below. Every load reads 16 bytes, so it stops 16 short of the
// end. Returns the bytes it encoded, a multiple of 12.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* in, std::size_t n,
                                                          char* out) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    v = _mm_shuffle_epi8(v, spread);
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i fields = _mm_or_si128(high, low);
    __m128i slot = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
    slot = _mm_or_si128(slot, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, slot), fields);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  }
  return i;
}
#endif

// Standard Base64 with "=" padding of `n` bytes into `out`, which holds
// base64_size(n) characters (no closing NUL); returns that size.
std::size_t encode_base64(const unsigned char* in, std::size_t n, char* out) {
  char* o = out;
  std::size_t i = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
  if (ssse3) {
    i = encode_ssse3(in, n, o);
    o += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, PAIRS[v >> 12].data(), 2);
    std::memcpy(o + 2, PAIRS[v & 0xfff].data(), 2);
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = two ? ALPHABET[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<std::size_t>(o - out);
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

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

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
    if (n < 0) return std::unexpected("cannot read " + file.path + ": " + std::strerror(errno));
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
  const bool direct = at_ % 4 == 0 && room >= 4;
  const std::uint64_t limit =
      direct ? std::min<std::uint64_t>(CHUNK_INPUT, room / 4 * 3) : CHUNK_INPUT;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, file.size - offset));
  if (auto read = read_input(file, offset, count); !read) return std::unexpected(read.error());
  const auto* in = reinterpret_cast<const unsigned char*>(raw_.data());
  if (direct) return encode_base64(in, count, out);
  chunk_.resize(base64_size(count));
  chunk_.resize(encode_base64(in, count, chunk_.data()));
  chunk_at_ = group * 4;
  return 0;
}

// A file that grew since its check has more bytes after the last one sent.
std::expected<void, std::string> RequestBody::check_end(const InlineFile& file) {
  char extra = 0;
  ssize_t n;
  do {
    n = pread_(file.fd.get(), &extra, 1, static_cast<off_t>(file.size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("cannot read " + file.path + ": " + std::strerror(errno));
  if (n > 0) return std::unexpected(file.path + " changed while it was being sent");
  return {};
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
