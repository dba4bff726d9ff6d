#include "batch/input.hpp"

#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "orvik/bounded_json.hpp"
#include "orvik/text.hpp"

namespace nimbra::batch_lane {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t READ_CHUNK = 1 << 20;

// Splits what `read` gives into lines (without their line feed), holding
// at most one line and one chunk.
class LineReader {
 public:
  explicit LineReader(const ReadFn& read) : read_(read) {}

  enum class Stop { End, TooLong, TooLarge, ReadFailed };

  // The next line, or why there is none.
  std::expected<std::string_view, Stop> next() {
    for (;;) {
      if (const void* found = std::memchr(buffer_.data() + scan_, '\n', end_ - scan_)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        const std::string_view line(buffer_.data() + start_, at - start_);
        start_ = scan_ = at + 1;
        if (line.size() > MAX_LINE_BYTES) return std::unexpected(Stop::TooLong);
        return line;
      }
      scan_ = end_;
      if (scan_ - start_ > MAX_LINE_BYTES) return std::unexpected(Stop::TooLong);
      if (ended_) {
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
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < READ_CHUNK) buffer_.resize(end_ + READ_CHUNK);
    auto got = read_(buffer_.data() + end_, buffer_.size() - end_);
    if (!got) {
      error_ = got.error();
      return std::unexpected(Stop::ReadFailed);
    }
    if (*got == 0) ended_ = true;
    end_ += *got;
    total_ += *got;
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

// The members of a request line the checks read, gathered while the line
// is read, without building its value. Counts depth and values as the
// bounded reader does.
class RequestFields : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> custom_id, method, url, model;
  bool body_object = false;
  bool top_object = false;
  bounded_json::Fault fault = bounded_json::Fault::Syntax;
  std::string reason;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool /*value*/) override { return scalar(nullptr); }
  bool number_integer(number_integer_t /*value*/) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return scalar(nullptr); }
  bool number_float(number_float_t /*value*/, const string_t& /*raw*/) override {
    return scalar(nullptr);
  }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t& /*value*/) override { return scalar(nullptr); }
  bool start_object(std::size_t /*size*/) override {
    if (depth_ == 0) top_object = true;
    if (depth_ == 1 && key_ == "body") body_object = true;
    return open();
  }
  bool key(string_t& value) override {
    key_ = value;
    return true;
  }
  bool end_object() override {
    --depth_;
    key_.clear();
    return true;
  }
  bool start_array(std::size_t /*size*/) override { return open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    fault = bounded_json::Fault::Syntax;
    reason = error.what();
    return false;
  }

 private:
  bool open() {
    if (++depth_ > bounded_json::MAX_DEPTH) {
      fault = bounded_json::Fault::Depth;
      return false;
    }
    // Deeper values leave it as it is: "body.model" may follow them.
    if (depth_ == 2) in_body_ = key_ == "body";
    key_.clear();
    return count();
  }
  bool count() {
    if (++values_ <= bounded_json::MAX_VALUES) return true;
    fault = bounded_json::Fault::Values;
    return false;
  }
  bool scalar(string_t* value) {
    if (value != nullptr) {
      // The first occurrence of a member counts.
      if (depth_ == 1) {
        if (key_ == "custom_id" && !custom_id) custom_id = std::move(*value);
        if (key_ == "method" && !method) method = std::move(*value);
        if (key_ == "url" && !url) url = std::move(*value);
      } else if (depth_ == 2 && in_body_ && key_ == "model" && !model) {
        model = std::move(*value);
      }
    }
    return count();
  }

  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool in_body_ = false;
  std::string key_;
};

// The checks that span lines: unique custom_ids, one url, one model.
class Lines {
 public:
  Lines(std::string_view name, const ModelCheck& model_known)
      : name_(name), model_known_(model_known) {}

  [[nodiscard]] std::string at(std::size_t line) const {
    return std::string(name_) + ": line " + std::to_string(line);
  }

  std::expected<void, CommandError> add(std::size_t line, std::string custom_id,
                                        const std::string& url, const std::string& model,
                                        CheckedInput& input) {
    if (input.requests == MAX_LINES)
      return std::unexpected(runtime_failure(std::string(name_) + " holds more than " +
                                             grouped(MAX_LINES) + " requests"));
    if (input.requests == 0) {
      if (model_known_ && model != TEST_MODEL) {
        if (auto refused = model_known_(model))
          return std::unexpected(usage(at(line) + ": " + *refused));
      }
      input.url = url;
      input.model = model;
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
    ids_.push_back(std::move(custom_id));
    const auto [seen, fresh] = lines_of_.emplace(ids_.back(), line);
    if (!fresh)
      return std::unexpected(runtime_failure(at(line) + " repeats the custom_id " +
                                             text::quoted_literal(ids_.back()) + " of line " +
                                             std::to_string(seen->second)));
    input.custom_ids.push_back(ids_.back());
    ++input.requests;
    return {};
  }

 private:
  std::string_view name_;
  const ModelCheck& model_known_;
  std::size_t first_line_ = 0;
  std::deque<std::string> ids_;  // stable storage for the views below
  std::unordered_map<std::string_view, std::size_t> lines_of_;
};

std::expected<void, CommandError> check_request_line(Lines& lines, std::size_t n,
                                                     std::string_view line, CheckedInput& input) {
  RequestFields fields;
  const bool parsed = Json::sax_parse(line.begin(), line.end(), &fields);
  if (!parsed) {
    switch (fields.fault) {
      case bounded_json::Fault::Depth:
        return std::unexpected(runtime_failure(lines.at(n) + " is nested deeper than " +
                                               std::to_string(bounded_json::MAX_DEPTH) +
                                               " levels"));
      case bounded_json::Fault::Values:
        return std::unexpected(runtime_failure(lines.at(n) + " holds more than " +
                                               grouped(bounded_json::MAX_VALUES) + " JSON values"));
      case bounded_json::Fault::Syntax:
        break;
    }
    return std::unexpected(
        runtime_failure(lines.at(n) + " is not JSON: " + text::escape_controls(fields.reason)));
  }
  if (!fields.top_object)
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
  return lines.add(n, std::move(*fields.custom_id), *fields.url, *fields.model, input);
}

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

bool looks_like_jsonl(std::string_view first_bytes) { return first_bytes.starts_with('{'); }

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), 1, ',');
  return digits;
}

std::string prompt_line(std::size_t line, std::string_view prompt, const Prompts& prompts) {
  Json messages = Json::array();
  if (prompts.system) messages.push_back({{"role", "system"}, {"content", *prompts.system}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  const Json request = {
      {"custom_id", "line-" + std::to_string(line)},
      {"method", "POST"},
      {"url", CHAT_URL},
      {"body", {{"model", prompts.model}, {"messages", std::move(messages)}}},
  };
  return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<CheckedInput, CommandError> check_input(const ReadFn& read, std::string_view name,
                                                      const Prompts& prompts,
                                                      const ModelCheck& model_known,
                                                      const JsonlSink* sink) {
  CheckedInput input;
  Lines lines(name, model_known);
  LineReader reader(read);
  const auto emit = [&](std::string_view bytes) -> std::expected<void, CommandError> {
    input.jsonl_bytes += bytes.size() + 1;
    if (input.jsonl_bytes > MAX_FILE_BYTES)
      return std::unexpected(
          runtime_failure(std::string(name) + " would be larger than 500 MB as JSONL"));
    if (sink == nullptr) return {};
    if (!(*sink)(bytes) || !(*sink)("\n"))
      return std::unexpected(runtime_failure("cannot write the request lines"));
    return {};
  };
  bool first = true;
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
    if (!text::is_valid_utf8(*line))
      return std::unexpected(runtime_failure(lines.at(n) + " is not UTF-8"));
    if (input.converted) {
      if (is_blank(*line)) continue;
      const std::string request = prompt_line(n, without_carriage_return(*line), prompts);
      if (request.size() > MAX_LINE_BYTES)
        return std::unexpected(
            runtime_failure(lines.at(n) + " is longer than 6 MB as a request line"));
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
    if (auto sent = emit(*line); !sent) return std::unexpected(sent.error());
  }
  if (input.requests == 0)
    return std::unexpected(runtime_failure(std::string(name) + " holds no requests"));
  return input;
}

}  // namespace nimbra::batch_lane
