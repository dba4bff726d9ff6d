// The input of a batch: a JSONL file of complete request lines, checked
// line by line, or a plain text file of one prompt per line, converted line
// by line into request lines. Nothing is ever held whole in memory: one
// line at a time, and the custom_ids (for the order of the answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"

namespace nimbra::batch_lane {

// The service's limits of one input file.
inline constexpr std::size_t MAX_LINES = 50'000;
inline constexpr std::uint64_t MAX_FILE_BYTES = 500'000'000;
inline constexpr std::size_t MAX_LINE_BYTES = 6'000'000;

// The url of the request lines a plain text file becomes.
inline constexpr std::string_view CHAT_URL = "/v1/chat/completions";

// The service's test model, which the catalog does not list: it answers
// every line at once without running a model.
inline constexpr std::string_view TEST_MODEL = "batch-test-model";

// Whether a model may be asked: nothing, or the catalog's usage message.
using ModelCheck = std::function<std::optional<std::string>(std::string_view model)>;

// How the lines of a plain text file become requests.
struct Prompts {
  std::string model;
  std::optional<std::string> system;
};

// Receives the bytes of the JSONL file to upload when it is not the input
// file itself (a converted text, or standard input); false stops the check
// (the writer then knows why).
using JsonlSink = std::function<bool(std::string_view bytes)>;

// Reads at most `capacity` bytes into `buffer`: the count, 0 at the end, or
// the system's reason. The seam between the checker and a descriptor.
using ReadFn =
    std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)>;

// The custom_ids of an input in order, each once: packed one after
// another in one text, with a table of their positions to find repeats, so
// that 50,000 of them cost about a megabyte.
class CustomIds {
 public:
  // Adds `id`; when it is already there, adds nothing and returns the
  // position (from 0) of the one added before.
  std::optional<std::size_t> add(std::string_view id);

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(packed_).substr(begin, ends_[i] - begin);
  }
  // Every id, in order (for tests and small inputs).
  [[nodiscard]] std::vector<std::string> all() const;

 private:
  void grow();

  std::string packed_;
  std::vector<std::uint32_t> ends_;   // where each id ends in packed_ (under 500 MB)
  std::vector<std::uint32_t> slots_;  // open addressing: index + 1, 0 when free
};

struct CheckedInput {
  bool converted = false;  // a plain text file, turned into request lines
  std::size_t requests = 0;
  std::string url;                // the one url of every line
  std::string model;              // the one body.model of every line
  CustomIds custom_ids;           // in input order
  std::uint64_t jsonl_bytes = 0;  // the size of the JSONL to upload
};

// True when the first byte read is "{": the input is JSONL; anything else
// is a plain text file of prompts.
[[nodiscard]] bool looks_like_jsonl(std::string_view first_bytes);

// Checks the input that `read` gives, named `name` in every refusal
// ("{name}: line {n} …"). JSONL lines are checked (a JSON object with the
// strings "custom_id", "method", "url" and "body.model" and the object
// "body", unique custom_ids, one url, one model the check accepts) and,
// when `sink` is given, copied to it as they are; plain text lines (blank
// ones skipped, a final carriage return dropped) become chat requests with
// the custom_id "line-{n}" and go to `sink`, which a plain text input
// needs. Refusals: runtime errors, but a model the check refuses is a
// usage error.
[[nodiscard]] std::expected<CheckedInput, CommandError> check_input(const ReadFn& read,
                                                                    std::string_view name,
                                                                    const Prompts& prompts,
                                                                    const ModelCheck& model_known,
                                                                    const JsonlSink* sink);

// The request line of one prompt (compact JSON, without its line feed).
[[nodiscard]] std::string prompt_line(std::size_t line, std::string_view prompt,
                                      const Prompts& prompts);

// "1,234,567".
[[nodiscard]] std::string grouped(std::uint64_t n);

}  // namespace nimbra::batch_lane
