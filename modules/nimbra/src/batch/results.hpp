// The results of an ended batch in a folder of their own: output.jsonl and
// errors.jsonl as the service keeps them, and answers.txt in input order.
// Every file appears whole under its name or not at all, and never
// replaces another.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/input.hpp"
#include "command_error.hpp"
#include "nimbra/wire.hpp"

namespace nimbra::batch_lane {

// Where submit records the custom_ids in input order (one JSON string a
// line): the results folder, so that answers.txt can follow the input
// whatever became of the input file.
inline constexpr std::string_view ORDER_FILE = "custom_ids.jsonl";
inline constexpr std::string_view OUTPUT_FILE = "output.jsonl";
inline constexpr std::string_view ERRORS_FILE = "errors.jsonl";
inline constexpr std::string_view ANSWERS_FILE = "answers.txt";

// Fetches a stored file's content by id, handing it to the sink.
using FileFetcher = std::function<std::expected<void, std::string>(std::string_view file_id,
                                                                   const wire::ByteSink& sink)>;

// Writes ORDER_FILE into `dir` (created when missing).
[[nodiscard]] std::expected<std::string, CommandError> record_order(
    const std::filesystem::path& dir, const CustomIds& custom_ids);

// The custom_ids ORDER_FILE holds, in order.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> read_order(
    const std::filesystem::path& path);

// The answer of one output or error line: the first choice's text of a 200
// response, else "error: [{code}] {message}" of the line's "error", else
// "error: HTTP {status}: [{code}] {message}" of the response's body.
[[nodiscard]] std::string answer_of(const nlohmann::ordered_json& line);

// Downloads the batch's output and error files (those it has) into `dir`
// (created when missing) and, with `order`, writes answers.txt: for each
// custom_id in that order "--- {custom_id} ---", its answer (or "(no
// answer)") and a blank line. Returns the written paths; after a failure
// nothing of this call is left in `dir`.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> save_results(
    const nlohmann::ordered_json& batch, const std::filesystem::path& dir,
    const std::optional<std::vector<std::string>>& order, const FileFetcher& fetch);

}  // namespace nimbra::batch_lane
