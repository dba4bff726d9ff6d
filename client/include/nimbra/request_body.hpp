// A request body written while it is sent: compact JSON whose data URLs of
// local files are Base64-encoded piece by piece, straight from each file's
// open descriptor, as the transfer asks for bytes. No file, and no data URL,
// is ever held whole in memory, so a body with many pictures costs no more
// than one with none.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "orvik/posix.hpp"

namespace wire {

// A checked local file that a body carries as "data:{mime};base64,…". It
// stays open from its check to its send; exactly `size` bytes are sent, and
// a file that is then shorter or longer, or no longer as it was when it was
// opened (rewritten in place), fails the transfer.
struct InlineFile {
  posix::OwnedFd fd;
  posix::FileIdentity opened;  // taken when it was opened
  std::uint64_t size = 0;
  std::string path;  // as the user wrote it, for messages
  std::string mime;
};

// The local files of one body, in the order they were added.
class InlineFiles {
 public:
  // Takes the file and returns the place-holder to put in the document
  // where its data URL goes. Place-holders begin with a NUL, which no text
  // from the command line can hold.
  [[nodiscard]] std::string add(InlineFile file);
  [[nodiscard]] bool empty() const { return files_.empty(); }

 private:
  friend class RequestBody;
  std::vector<InlineFile> files_;
};

// Reads like pread(2); the seam through which tests make short reads.
using PreadFn = std::function<ssize_t(int fd, void* buffer, std::size_t count, off_t offset)>;

// After the last of a file's `size` bytes is sent: a file that grew since
// its check has more bytes after it, and one rewritten in place, even at
// the same size, has new times. Either is "{path} changed while it was
// being sent".
[[nodiscard]] std::expected<void, std::string> check_file_end(const InlineFile& file,
                                                              const PreadFn& reader);

class RequestBody {
 public:
  using Json = nlohmann::ordered_json;

  // Serialises `document` once (compact, members in order, invalid UTF-8
  // replaced), with the data URL of each file where its place-holder
  // stands. Fails when a place-holder is missing or appears twice.
  [[nodiscard]] static std::expected<RequestBody, std::string> build(const Json& document,
                                                                     InlineFiles files);

  // The whole length, known before the first byte is sent.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Copies the next bytes into `out`: as many as fit, 0 at the end. Errors
  // (the transfer must stop; every later call, a seek included, repeats them): "{path}
  // changed while it was being sent", "cannot read {path}: {reason}".
  [[nodiscard]] std::expected<std::size_t, std::string> read(char* out, std::size_t capacity);

  // Goes back to `offset` (a redirect sends the body again); false past the end.
  bool seek(std::uint64_t offset);

  void set_reader(PreadFn reader) { pread_ = std::move(reader); }

  // One run of the body: JSON text, or the Base64 text of one file.
  struct Piece {
    std::string text;  // the JSON text, when `file` is negative
    int file = -1;     // else: the Base64 text of files_[file]
    std::uint64_t size = 0;
  };

 private:
  std::expected<void, std::string> read_input(const InlineFile& file, std::uint64_t offset,
                                              std::size_t count);
  std::expected<std::size_t, std::string> encode_next(const InlineFile& file, char* out,
                                                      std::size_t room);
  std::expected<void, std::string> check_end(const InlineFile& file);

  std::vector<Piece> pieces_;
  std::vector<InlineFile> files_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;  // the piece being sent
  std::uint64_t at_ = 0;   // bytes of it already sent
  std::string raw_;        // file bytes read for the next chunk
  std::string chunk_;      // encoded text of the file piece, from chunk_at_,
                           // when the reader's room ends inside a group
  std::uint64_t chunk_at_ = 0;
  std::string failure_;
  PreadFn pread_;
};

}  // namespace wire
