/*
 * Checks a batch input that arrives through a read callback, line by line, and can write the
 * resulting JSONL request lines to a sink. LineReader cuts the byte stream into bounded lines.
 * check_input decides from the first line whether the input is already JSONL (it starts with '{')
 * or plain prompts, which prompt_line turns into one request per non-blank line. Every request
 * passes through Lines, which keeps one url and one model for the whole batch, caps the request
 * count and rejects repeated custom_ids through the CustomIds hash table. The CheckedInput gathers
 * url, model, counts, ids and JSONL size, and it is returned only when every line passed and at
 * least one request was found.
 */
#include "batch/input.hpp"

#include <cstring>
#include <functional>

#include "batch/request_line.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/text.hpp"

namespace nimbra::batch_lane {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Splits what `read` gives into lines (without their line feed), holding
// at most one line and one chunk.
class LineReader {
 public:
  // read_ is stored as a reference, so the ReadFn must outlive the reader.
  explicit LineReader(const ReadFn& read) : read_(read) {}

  enum class Stop { End, TooLong, TooLarge, ReadFailed };

  // The next line, or why there is none.
  std::expected<std::string_view, Stop> next() {
    for (;;) {
      // The search starts at scan_, so bytes already searched before a fill are not searched
      // again. A line spans [start_, at).
      if (const void* found = std::memchr(buffer_.data() + scan_, '\n', end_ - scan_)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        // The view points into buffer_. It stays valid only until the next call, because fill may
        // move or reallocate the buffer.
        const std::string_view line(buffer_.data() + start_, at - start_);
        start_ = scan_ = at + 1;
        if (line.size() > MAX_LINE_BYTES) return std::unexpected(Stop::TooLong);
        return line;
      }
      scan_ = end_;
      // Without this check, a line with no line feed would keep fill growing buffer_ until the
      // whole file limit was hit.
      if (scan_ - start_ > MAX_LINE_BYTES) return std::unexpected(Stop::TooLong);
      if (ended_) {
        // At end of input, a last line without a trailing feed is returned once, and the following
        // call gives End. Empty input gives End at once.
        if (start_ == end_) return std::unexpected(Stop::End);
        const std::string_view last(buffer_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return last;
      }
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Reads the next piece after what is held, first moving the line begun
  // to the front; the buffer grows only while one line outgrows it.
  std::expected<void, Stop> fill() {
    if (start_ > 0) {
      // The unfinished line is slid to offset 0, and end_ and scan_ shift by the same amount, so
      // scanning resumes where it stopped.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    // This keeps at least READ_CHUNK free bytes after end_. On the first fill an empty buffer
    // becomes 65,536 bytes, and it grows further only while a held line plus a chunk exceed its
    // size.
    if (buffer_.size() - end_ < READ_CHUNK) buffer_.resize(end_ + READ_CHUNK);
    auto got = read_(buffer_.data() + end_, buffer_.size() - end_);
    if (!got) {
      error_ = got.error();
      return std::unexpected(Stop::ReadFailed);
    }
    // A read of zero bytes marks the end. The next loop in next() then hands out whatever is still
    // held.
    if (*got == 0) ended_ = true;
    end_ += *got;
    total_ += *got;
    // total_ counts every byte read, not just the bytes held, so this caps the whole input.
    if (total_ > MAX_FILE_BYTES) return std::unexpected(Stop::TooLarge);
    return {};
  }

  const ReadFn& read_;
  std::string buffer_;  // bytes held: [start_, end_)
  std::size_t end_ = 0;
  std::size_t start_ = 0;  // where the next line begins
  std::size_t scan_ = 0;   // searched for a line feed up to here
  std::uint64_t total_ = 0;
  bool ended_ = false;
  std::string error_;
};

// The checks that span lines: unique custom_ids, one url, one model.
class Lines {
 public:
  Lines(std::string_view name, const ModelCheck& model_known)
      : name_(name), model_known_(model_known) {}

  [[nodiscard]] std::string at(std::size_t line) const {
    return std::string(name_) + ": line " + std::to_string(line);
  }

  std::expected<void, CommandError> add(std::size_t line, std::string_view custom_id,
                                        const std::string& url, const std::string& model,
                                        CheckedInput& input) {
    // The check runs before the count rises, so exactly MAX_LINES requests pass and the next one
    // fails.
    if (input.requests == MAX_LINES)
      return std::unexpected(runtime_failure(std::string(name_) + " holds more than " +
                                             grouped(MAX_LINES) + " requests"));
    if (input.requests == 0) {
      // The first request fixes the batch's url and model. model_known_ runs only then, and it is
      // skipped when it is empty or the model is TEST_MODEL. A refusal it returns becomes a usage
      // error rather than a runtime failure.
      if (model_known_ && model != TEST_MODEL) {
        if (auto refused = model_known_(model))
          return std::unexpected(usage(at(line) + ": " + *refused));
      }
      input.url = url;
      input.model = model;
      // The first request's line number is kept so that mismatch messages can cite it.
      first_line_ = line;
    } else if (url != input.url) {
      return std::unexpected(
          runtime_failure(at(line) + " asks for the url " + text::quoted_literal(url) + ", line " +
                          std::to_string(first_line_) + " for " + text::quoted_literal(input.url) +
                          " — a batch takes one url"));
    } else if (model != input.model) {
      return std::unexpected(
          runtime_failure(at(line) + " asks for the model " + text::quoted_literal(model) +
                          ", line " + std::to_string(first_line_) + " for " +
                          text::quoted_literal(input.model) + " — a batch takes one model"));
    }
    // Only request lines can repeat an id, and they allow no blank line
    // between them: request i is line i + 1.
    if (const auto seen = input.custom_ids.add(custom_id))
      return std::unexpected(runtime_failure(at(line) + " repeats the custom_id " +
                                             text::quoted_literal(custom_id) + " of line " +
                                             std::to_string(*seen + 1)));
    // The count rises only after every check has passed, so a refused line adds nothing but its
    // custom_id.
    ++input.requests;
    return {};
  }

 private:
  std::string_view name_;
  const ModelCheck& model_known_;
  std::size_t first_line_ = 0;
};

std::expected<void, CommandError> check_request_line(Lines& lines, std::size_t n,
                                                     std::string_view line, CheckedInput& input) {
  // Scan faults are reported first. The required members are then checked in a fixed order, and
  // only the first one missing is reported.
  RequestScan fields = scan_request_line(line);
  switch (fields.fault) {
    case RequestScan::Fault::Depth:
      return std::unexpected(runtime_failure(lines.at(n) + " is nested deeper than " +
                                             std::to_string(bounded_json::MAX_DEPTH) + " levels"));
    case RequestScan::Fault::Values:
      return std::unexpected(runtime_failure(lines.at(n) + " holds more than " +
                                             grouped(bounded_json::MAX_VALUES) + " JSON values"));
    case RequestScan::Fault::Syntax:
      return std::unexpected(runtime_failure(lines.at(n) + " is not JSON (column " +
                                             std::to_string(fields.column) + ")"));
    case RequestScan::Fault::None:
      break;
  }
  if (!fields.object)
    return std::unexpected(runtime_failure(lines.at(n) + " is not a JSON object"));
  const auto lacks = [&](std::string_view member, std::string_view type) {
    return std::unexpected(runtime_failure(lines.at(n) + " lacks \"" + std::string(member) +
                                           "\" (" + std::string(type) + ")"));
  };
  if (!fields.custom_id) return lacks("custom_id", "a string");
  if (!fields.method) return lacks("method", "a string");
  if (!fields.url) return lacks("url", "a string");
  if (!fields.body_object) return lacks("body", "an object");
  if (!fields.model) return lacks("body.model", "a string");
  // The fields are cross-checked against earlier lines only after the line itself is well-formed.
  return lines.add(n, *fields.custom_id, *fields.url, *fields.model, input);
}

std::string_view without_carriage_return(std::string_view line) {
  // Only one trailing CR is removed, so CRLF prompt files do not carry '\r' into the request.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_blank(std::string_view line) {
  // An empty line counts as blank, and so does a line of only spaces, tabs and CRs.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// Slots hold an index plus one, so 0 marks an empty slot. Probing is linear, and the mask works
// because grow keeps the size a power of two: at least 1,024, then doubled each time.
std::optional<std::size_t> CustomIds::add(std::string_view id) {
  // At most three quarters full: 50,000 ids take 65,536 slots.
  if ((size() + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(id)&mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      // A new id is appended to packed_ and its end offset recorded. The slot then stores the new
      // size, which is its index plus one.
      packed_.append(id);
      ends_.push_back(static_cast<std::uint32_t>(packed_.size()));
      slots_[at] = static_cast<std::uint32_t>(size());
      return std::nullopt;
    }
    // An equal id returns the earlier zero-based index, which the caller turns into a line number.
    if ((*this)[slots_[at] - 1] == id) return slots_[at] - 1;
  }
}

void CustomIds::grow() {
  // Every stored id is rehashed into a table at least twice the size. Ids keep their indices, so
  // only slots_ changes.
  std::vector<std::uint32_t> slots(std::max<std::size_t>(1024, slots_.size() * 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < size(); ++i) {
    std::size_t at = std::hash<std::string_view>{}((*this)[i]) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<std::uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

std::vector<std::string> CustomIds::all() const {
  std::vector<std::string> ids;
  ids.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) ids.emplace_back((*this)[i]);
  return ids;
}

// Only the first byte is tested, so a first line that starts with a space, or is blank, puts the
// whole input in prompt mode.
bool looks_like_jsonl(std::string_view first_bytes) { return first_bytes.starts_with('{'); }

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Inserting from the right leaves the earlier positions valid: "1234567" becomes "1234,567" at i
  // = 4 and then "1,234,567" at i = 1.
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), 1, ',');
  return digits;
}

std::string prompt_line(std::size_t line, std::string_view prompt, const Prompts& prompts) {
  // Spelled out rather than built as a value: a prompt may be megabytes,
  // and this runs for every line of a large file.
  std::string out = R"({"custom_id":"line-)";
  out.reserve(prompt.size() + 200);
  // The custom_id is "line-" plus the input line number, so skipped blank lines leave gaps in the
  // numbering but never repeat an id.
  out += std::to_string(line);
  out += R"(","method":"POST","url":")";
  out += CHAT_URL;
  out += R"(","body":{"model":")";
  append_json_escaped(out, prompts.model);
  out += R"(","messages":[)";
  // An optional system message comes before the one user message.
  if (prompts.system) {
    out += R"({"role":"system","content":")";
    append_json_escaped(out, *prompts.system);
    out += R"("},)";
  }
  out += R"({"role":"user","content":")";
  append_json_escaped(out, prompt);
  out += R"("}]}})";
  return out;
}

std::expected<CheckedInput, CommandError> check_input(const ReadFn& read, std::string_view name,
                                                      const Prompts& prompts,
                                                      const ModelCheck& model_known,
                                                      const JsonlSink* sink) {
  CheckedInput input;
  Lines lines(name, model_known);
  LineReader reader(read);
  const auto emit = [&](std::string_view bytes) -> std::expected<void, CommandError> {
    // Each line is counted with its line feed even when there is no sink, so a dry run still
    // enforces the size limit.
    input.jsonl_bytes += bytes.size() + 1;
    if (input.jsonl_bytes > MAX_FILE_BYTES)
      return std::unexpected(
          runtime_failure(std::string(name) + " would be larger than 500 MB as JSONL"));
    if (sink == nullptr) return {};
    if (!(*sink)(bytes) || !(*sink)("\n"))
      return std::unexpected(runtime_failure("cannot write the request lines"));
    return {};
  };
  // The mode is chosen once, from the first line read, and holds for the whole input.
  bool first = true;
  // n is the 1-based input line number, and it advances over skipped blank lines too.
  for (std::size_t n = 1;; ++n) {
    auto line = reader.next();
    if (!line) {
      switch (line.error()) {
        case LineReader::Stop::End:
          break;
        case LineReader::Stop::TooLong:
          return std::unexpected(runtime_failure(lines.at(n) + " is longer than 6 MB"));
        case LineReader::Stop::TooLarge:
          return std::unexpected(runtime_failure(std::string(name) + " is larger than 500 MB"));
        case LineReader::Stop::ReadFailed:
          return std::unexpected(
              runtime_failure("cannot read " + std::string(name) + ": " + reader.error()));
      }
      break;
    }
    if (first) {
      input.converted = !looks_like_jsonl(*line);
      first = false;
    }
    // UTF-8 is checked before the blank test, so even a blank line with bad bytes fails.
    if (!valid_utf8(*line)) return std::unexpected(runtime_failure(lines.at(n) + " is not UTF-8"));
    if (input.converted) {
      // Blank lines are skipped in prompt mode, but in JSONL mode they are an error.
      if (is_blank(*line)) continue;
      const std::string request = prompt_line(n, without_carriage_return(*line), prompts);
      // The size is checked after building, because escaping and the fixed text can push a prompt
      // under 6 MB past the limit.
      if (request.size() > MAX_LINE_BYTES)
        return std::unexpected(
            runtime_failure(lines.at(n) + " is longer than 6 MB as a request line"));
      // The generated id cannot repeat, but it still passes through Lines, which counts the
      // request and fixes the url and model.
      if (auto added = lines.add(n, "line-" + std::to_string(n), std::string(CHAT_URL),
                                 prompts.model, input);
          !added)
        return std::unexpected(added.error());
      if (auto sent = emit(request); !sent) return std::unexpected(sent.error());
      continue;
    }
    if (is_blank(*line)) return std::unexpected(runtime_failure(lines.at(n) + " is empty"));
    if (auto checked = check_request_line(lines, n, *line, input); !checked)
      return std::unexpected(checked.error());
    // JSONL lines are emitted as read, without their line feed, and emit adds a fresh one.
    if (auto sent = emit(*line); !sent) return std::unexpected(sent.error());
  }
  // Input that held only blank lines, or nothing at all, is refused here.
  if (input.requests == 0)
    return std::unexpected(runtime_failure(std::string(name) + " holds no requests"));
  return input;
}

}  // namespace nimbra::batch_lane
