/*
 * Builds the prompt a command sends: its operand, or standard input for "-", and for chat the text
 * of each --file appended after it. Every read goes through read_bounded and asks for one byte
 * more than the room left, so checked_text can tell a source that exactly fills the cap from one
 * that goes over it. checked_text turns read failures, overflow and invalid UTF-8 into runtime
 * errors. read_prompt_with_files keeps a running size of prompt, headings and texts, which holds
 * the joined result within PROMPT_CAP. Standard input is reached only through a StdinReader, so
 * tests can supply their own.
 */
#include "prompt_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvik/posix.hpp"
#include "orvik/text.hpp"

namespace nimbra {

namespace {

// Must stay in step with PROMPT_CAP, the number these messages describe.
constexpr std::string_view CAP_TEXT = "16 MiB";

// The StdinReader the public entry points use; tests pass their own instead.
std::expected<std::string, std::string> read_stdin_bounded(std::size_t limit) {
  return read_bounded(STDIN_FILENO, limit);
}

// A user-given path as a message shows it: controls escaped.
std::string shown(std::string_view path) { return text::escape_controls(path); }

// For example, over_cap("the prompt") gives "the prompt is over the 16 MiB prompt cap".
std::string over_cap(std::string_view what) {
  return std::string(what) + " is over the " + std::string(CAP_TEXT) + " prompt cap";
}

// What was read of `name` (asked for one byte more than `limit`), as a
// checked UTF-8 text; `whole` names what goes over the cap when there is more.
std::expected<std::string, CommandError> checked_text(std::expected<std::string, std::string> bytes,
                                                      std::size_t limit, std::string_view name,
                                                      std::string_view whole) {
  // A failed read is reported first; otherwise size is checked before encoding.
  if (!bytes)
    return std::unexpected(
        runtime_failure("cannot read " + std::string(name) + ": " + bytes.error()));
  // A read that was cut at limit + 1 can split a multibyte character, so checking the size first
  // keeps an oversized input from being reported as not UTF-8.
  if (bytes->size() > limit) return std::unexpected(runtime_failure(over_cap(whole)));
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(runtime_failure(std::string(name) + " is not UTF-8 text"));
  return std::move(*bytes);
}

// Standard input, at most `limit` bytes, as a checked UTF-8 text.
std::expected<std::string, CommandError> stdin_text(const StdinReader& read_stdin,
                                                    std::size_t limit, std::string_view whole) {
  // With limit 10, a read of 11 bytes shows that more was there and becomes the cap error; exactly
  // 10 bytes passes.
  return checked_text(read_stdin(limit + 1), limit, "standard input", whole);
}

std::expected<std::string, CommandError> prompt_of(const std::string& operand,
                                                   std::string_view usage_line,
                                                   const StdinReader& read_stdin) {
  // An operand from the command line is taken as given, with no cap or UTF-8 check here; only
  // standard input is read and checked.
  if (operand != STDIN_OPERAND) return operand;
  auto input = stdin_text(read_stdin, PROMPT_CAP, "standard input");
  if (!input) return std::unexpected(input.error());
  // Dropped in place: the input may be megabytes.
  input->resize(without_final_line_feed(*input).size());
  // Emptiness is judged after the line feed is dropped, so input of just "\n" is the usage error
  // too.
  if (input->empty()) return std::unexpected(usage(std::string(usage_line)));
  return std::move(*input);
}

// Its size counts toward the cap in read_prompt_with_files, as well as the text that follows it.
std::string heading(std::string_view name) { return "\n\n--- " + std::string(name) + " ---\n"; }

}  // namespace

// The buffer grows only when full, doubling from at least 64 KiB and never past limit. With limit
// 200000 it is sized 65536, then 131072, then 200000. A limit of 0 returns an empty string without
// reading.
std::expected<std::string, std::string> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == bytes.size())
      bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 65536)));
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left non-blocking by whoever started us: wait for it.
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return std::unexpected(posix::error_text(errno));
    }
    // End of input; the unread tail of the buffer is trimmed away below.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::string_view without_final_line_feed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The prompt is taken by value, so a moved-in buffer is appended to rather than copied.
std::string join_attachments(std::string prompt, const std::vector<Attachment>& attachments) {
  for (const Attachment& attachment : attachments) {
    prompt += heading(attachment.name);
    prompt += attachment.text;
  }
  return prompt;
}

std::expected<std::string, CommandError> read_prompt(const std::string& operand,
                                                     std::string_view usage_line) {
  return prompt_of(operand, usage_line, read_stdin_bounded);
}

std::expected<std::string, CommandError> read_prompt_with_files(
    const std::string& operand, const std::vector<std::string>& files,
    std::string_view usage_line) {
  return read_prompt_with_files(operand, files, usage_line, read_stdin_bounded);
}

std::expected<std::string, CommandError> read_prompt_with_files(
    const std::string& operand, const std::vector<std::string>& files, std::string_view usage_line,
    const StdinReader& read_stdin) {
  // Standard input has one end: a second reader would find it empty.
  const auto stdin_uses = std::ranges::count(files, STDIN_OPERAND) + (operand == STDIN_OPERAND);
  // Checked before anything is read, so a wrong command line never consumes standard input.
  if (stdin_uses > 1)
    return std::unexpected(
        usage("standard input can be read only once — give - either as the "
              "prompt or to one --file"));
  auto prompt = prompt_of(operand, usage_line, read_stdin);
  if (!prompt) return std::unexpected(prompt.error());
  // prompt_of caps only standard input; a prompt given as an operand is checked against the cap
  // here.
  if (prompt->size() > PROMPT_CAP) return std::unexpected(runtime_failure(over_cap("the prompt")));
  std::vector<Attachment> attachments;
  std::size_t size = prompt->size();
  for (const std::string& path : files) {
    const bool from_stdin = path == STDIN_OPERAND;
    Attachment& attachment =
        attachments.emplace_back(from_stdin ? std::string(STDIN_NAME) : path, std::string());
    // The heading is counted before room is worked out, so its bytes take part of the cap.
    size += heading(attachment.name).size();
    // Whatever is left of the cap, plus one byte to notice going over it.
    const std::size_t room = PROMPT_CAP - std::min(PROMPT_CAP, size);
    // With a cap of 100 and 95 bytes so far, room is 5: the source is asked for 6 bytes, and a
    // sixth byte is the cap error. std::min keeps the subtraction from wrapping once size has
    // passed the cap.
    if (from_stdin) {
      auto input = stdin_text(read_stdin, room, "the prompt with " + attachment.name);
      if (!input) return std::unexpected(input.error());
      attachment.text = std::move(*input);
    } else {
      // O_CLOEXEC keeps the descriptor out of any program this process later runs.
      const posix::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.get() < 0)
        return std::unexpected(
            runtime_failure("cannot read " + shown(path) + ": " + posix::error_text(errno)));
      // Messages name the path with its controls escaped, and name the whole prompt for overflow.
      auto input = checked_text(read_bounded(file.get(), room + 1), room, shown(path),
                                "the prompt with " + shown(path));
      if (!input) return std::unexpected(input.error());
      attachment.text = std::move(*input);
    }
    size += attachment.text.size();
  }
  // Attachments are joined in the order the files were given.
  return join_attachments(std::move(*prompt), attachments);
}

}  // namespace nimbra
