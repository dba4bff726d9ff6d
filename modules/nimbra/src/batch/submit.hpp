// Submitting a batch: the input checked (and converted) before anything is
// sent, then uploaded straight from disk and the batch created.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "batch/input.hpp"
#include "command_error.hpp"
#include "nimbra/request_body.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra::batch_lane {

// "--window": 24h to 336h, or 1d to 14d, as the user wrote it; else the
// usage error "--window needs 24h to 336h (or 1d to 14d), got {value}".
[[nodiscard]] std::expected<std::string, CommandError> checked_window(std::string_view value);

// A checked input, ready to be sent: the JSONL file open (the input file
// itself, or an unnamed temporary file of converted or piped lines).
struct PreparedInput {
  CheckedInput checked;
  wire::InlineFile file;
  std::string filename;  // the name the upload gives it
};

// Opens `operand` ("-": standard input) and checks it line by line. A
// regular JSONL file is sent as it is; anything else is written to a
// temporary file as it is checked.
[[nodiscard]] std::expected<PreparedInput, CommandError> prepare_input(const std::string& operand,
                                                                       const Prompts& prompts);

struct Submission {
  std::string window;
  std::optional<std::string> name;
  bool json = false;
};

// Uploads the file, creates the batch, records the input order in the
// batch's results folder and reports "batch {id} submitted ({status}) — …"
// with the resume line (or the JSON form).
[[nodiscard]] std::expected<void, CommandError> send_batch(PreparedInput input,
                                                           const resolve::Credential& credential,
                                                           const Submission& submission);

}  // namespace nimbra::batch_lane
