/*
 * Turns a batch input into an open JSONL file ready to upload. prepare_input opens the operand (or
 * a duplicate of standard input), refuses regular files over MAX_FILE_BYTES, and streams the input
 * through check_input. A regular file whose first byte looks like JSONL is kept as it is. Any
 * other input is copied through FdWriter into an unnamed temporary file as it is checked. The
 * descriptor, its identity and its size travel on in PreparedInput.
 */
#include "batch/submit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "batch/report.hpp"
#include "batch/results.hpp"
#include "batch/service.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/posix.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "prompt_input.hpp"

namespace nimbra::batch_lane {

namespace {

using Json = nlohmann::ordered_json;

std::string shown(std::string_view text) { return text::escape_controls(text); }

// An unnamed file in the temporary folder: gone with the process, however
// it ends.
std::expected<posix::OwnedFd, std::string> temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  // O_TMPFILE makes a file with no name. Where the system or filesystem lacks it, the open fails
  // and a named file is used instead.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return posix::OwnedFd(fd);
  std::string name = folder + "/.nmb-batch-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0)
    return std::unexpected("cannot create a temporary file in " + folder + ": " +
                           posix::error_text(errno));
  ::unlink(name.c_str());
  // The name was removed just above, so only this descriptor keeps the file alive, and the file
  // vanishes when it is closed.
  return posix::OwnedFd(named);
}

// Writes to a descriptor in large pieces; remembers the first error.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buffer_.reserve(CAPACITY); }
  // Bytes collect in a 1 MiB buffer, which is flushed first when a new piece would overflow it. A
  // piece of 1 MiB or more is then written directly. E.g. 900 KiB buffered plus 200 KiB flushes
  // the 900 and buffers the 200. After the first error every call returns false.
  bool append(std::string_view bytes) {
    if (error_ != 0) return false;
    if (buffer_.size() + bytes.size() > CAPACITY && !flush()) return false;
    if (bytes.size() >= CAPACITY) return write_all(bytes);
    buffer_.append(bytes);
    return true;
  }
  bool flush() {
    const bool ok = write_all(buffer_);
    // The buffer is emptied even when the write failed; the error stays in error_.
    buffer_.clear();
    return ok;
  }
  [[nodiscard]] int error() const { return error_; }

 private:
  static constexpr std::size_t CAPACITY = 1 << 20;
  bool write_all(std::string_view bytes) {
    while (error_ == 0 && !bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // Partial writes loop on the rest, and EINTR retries. Any other error is kept and stops all
      // further writes.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        error_ = errno;
      else
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return error_ == 0;
  }
  int fd_;
  int error_ = 0;
  std::string buffer_;
};

ReadFn reader_of(int fd) {
  return [fd](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, capacity);
      // Zero bytes means end of input; EINTR is retried.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(posix::error_text(errno));
    }
  };
}

std::optional<std::string> catalog_refusal(std::string_view model) {
  auto row = catalog::find_row(model, catalog::ModelKind::Chat);
  if (row) return std::nullopt;
  return row.error();
}

// The name the upload gives the file: the input's own for JSONL sent as
// it is, with ".jsonl" in place of its extension for converted text.
std::string upload_name(const std::string& operand, bool converted) {
  if (operand == STDIN_OPERAND) return "stdin.jsonl";
  std::filesystem::path name = std::filesystem::path(operand).filename();
  // A path with no file name part, such as "dir/", becomes "input".
  if (name.empty()) name = "input";
  // replace_extension also adds an extension where there is none: "prompts.txt" gives
  // "prompts.jsonl", and "input" gives "input.jsonl".
  if (converted) name.replace_extension(".jsonl");
  return name.string();
}

}  // namespace

std::expected<std::string, CommandError> checked_window(std::string_view value) {
  const auto refuse = [&] {
    return std::unexpected(
        usage("--window needs 24h to 336h (or 1d to 14d), got " + text::quoted_literal(value)));
  };
  // Two to five characters leave one to four digits, so n stays at most 9999 and n * 24 cannot
  // overflow. Leading zeros pass, e.g. "0024h".
  if (value.size() < 2 || value.size() > 5) return refuse();
  const char unit = value.back();
  const std::string_view digits = value.substr(0, value.size() - 1);
  if (unit != 'h' && unit != 'd') return refuse();
  int n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    n = n * 10 + (c - '0');
  }
  // E.g. "2d" gives 48 hours and passes, while "15d" gives 360 and "12h" gives 12, and both are
  // refused. An accepted value is returned as written, not normalised.
  const int hours = unit == 'd' ? n * 24 : n;
  if (hours < 24 || hours > 336) return refuse();
  return std::string(value);
}

std::expected<PreparedInput, CommandError> prepare_input(const std::string& operand,
                                                         const Prompts& prompts) {
  const bool from_stdin = operand == STDIN_OPERAND;
  const std::string name = from_stdin ? "standard input" : shown(operand);
  // Standard input is duplicated, so the owned descriptor is never descriptor 0 itself.
  posix::OwnedFd in(from_stdin ? ::dup(STDIN_FILENO)
                               : ::open(operand.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return std::unexpected(
        runtime_failure("cannot read " + name + ": " + posix::error_text(errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return std::unexpected(
        runtime_failure("cannot read " + name + ": " + posix::error_text(errno)));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES)
    return std::unexpected(runtime_failure(name + " is larger than 500 MB"));

  // A regular JSONL file goes up as it is, straight from the descriptor
  // checked; everything else is written out as it is checked.
  bool as_is = false;
  if (S_ISREG(st.st_mode)) {
    char first = 0;
    // pread reads the first byte without moving the offset, so checking still starts at byte 0. An
    // empty file reads nothing and goes the temporary-file way.
    as_is = ::pread(in.get(), &first, 1, 0) == 1 && looks_like_jsonl(std::string_view(&first, 1));
  }
  posix::OwnedFd copy;
  std::optional<FdWriter> writer;
  JsonlSink sink;
  if (!as_is) {
    auto made = temporary_file();
    if (!made) return std::unexpected(runtime_failure(made.error()));
    copy = std::move(*made);
    writer.emplace(copy.get());
    // The sink refers to the local writer, which outlives check_input. It returns false from the
    // first write error on.
    sink = [&writer](std::string_view bytes) { return writer->append(bytes); };
  }
  const ModelCheck known = catalog_refusal;
  auto checked = check_input(reader_of(in.get()), name, prompts, known, as_is ? nullptr : &sink);
  // The flush runs before the check result is looked at, so a write failure is reported even when
  // the check also failed.
  if (writer && (!writer->flush() || writer->error() != 0))
    return std::unexpected(runtime_failure("cannot write the request lines to a temporary file: " +
                                           posix::error_text(writer->error())));
  if (!checked) return std::unexpected(checked.error());

  PreparedInput prepared;
  prepared.filename = upload_name(operand, checked->converted);
  prepared.file.path = from_stdin ? "standard input" : operand;
  prepared.file.mime = "application/jsonl";
  if (as_is) {
    // As it was when it was checked: a change since fails the upload.
    prepared.file.opened = posix::FileIdentity::of(st);
    prepared.file.size = static_cast<std::uint64_t>(st.st_size);
    prepared.file.fd = std::move(in);
  } else {
    // The temporary file's identity is taken after all lines are written. Its size is the byte
    // count check_input reports for the lines it emitted.
    auto written = posix::identity_of(copy.get());
    if (!written)
      return std::unexpected(
          runtime_failure("cannot read the request lines: " + posix::error_text(written.error())));
    prepared.file.opened = *written;
    prepared.file.size = checked->jsonl_bytes;
    prepared.file.fd = std::move(copy);
  }
  prepared.checked = std::move(*checked);
  return prepared;
}

}  // namespace nimbra::batch_lane
