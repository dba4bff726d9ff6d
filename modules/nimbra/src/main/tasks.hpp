// The asynchronous task lane: reporting a submission, waiting for a task to
// end, and reporting (and saving) what it produced.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"
#include "gallery_store.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra {

inline constexpr int POLL_INTERVAL_S = 15;
inline constexpr int POLL_LIMIT_S = 600;
inline constexpr long TASK_GET_TIMEOUT_S = 30;

// The second line of the error for a task the service reports as UNKNOWN.
inline constexpr std::string_view UNKNOWN_NOTE =
    "note: the service answers UNKNOWN for a task id it does not know, and for tasks older "
    "than 24 hours";

// "orvik nimbra task {id} --wait".
[[nodiscard]] std::string resume_command(std::string_view id);

// Prints "task {id} submitted ({status}) — model {model} on host {host}" and
// the resume line, or the JSON form. A missing status is "PENDING"; a
// missing id is the error "no task_id in submit answer: {answer}".
// The JSON form ends with "uploaded" when local files went through the
// temporary storage.
[[nodiscard]] std::expected<void, CommandError> report_submit(
    const nlohmann::ordered_json& answer, std::string_view model, std::string_view host_name,
    bool json, const std::vector<std::string>& uploaded = {});

// What polling needs from the outside world.
struct PollSeams {
  // GET "/tasks/{id}" (the wire error's text on failure).
  std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view id)> get;
  std::function<void(int seconds)> sleep;
  // One progress line, without its line feed.
  std::function<void(std::string_view line)> progress;
  // Where polling stands before each sleep: the task's status and the
  // seconds waited so far (for the terminal's status line); may be empty.
  std::function<void(std::string_view status, int waited_s)> waiting = {};
};

// The seams for a real credential: wire::get with 30 s, a real sleep, and
// progress lines on standard error; on a terminal, the status line shows
// the status, the time waited and the time to the next check.
[[nodiscard]] PollSeams live_poll_seams(const resolve::Credential& credential);

// Asks at once and then every 15 s until the task is no longer PENDING,
// RUNNING or SUSPENDED; gives up once 600 s of sleeping have passed.
[[nodiscard]] std::expected<nlohmann::ordered_json, CommandError> poll_task(
    const resolve::Credential& credential, std::string_view id);
[[nodiscard]] std::expected<nlohmann::ordered_json, CommandError> poll_task_with(
    const PollSeams& seams, std::string_view id);

// The artifacts of a finished task: "/output/video_url", every
// "/output/results" item's "url", then the choices' images; and the
// gallery kind, "video" when "/output/video_url" is present at all.
struct TaskArtifacts {
  std::vector<std::string> urls;
  std::string kind;
};
[[nodiscard]] TaskArtifacts task_artifacts(const nlohmann::ordered_json& answer);

using Saver = std::function<std::expected<std::vector<std::string>, CommandError>(
    const std::vector<std::string>& urls, std::string_view kind)>;

// The error of a task that ended without a result (FAILED, CANCELED,
// UNKNOWN): "task {id} {status}: [{code}] {message}", and the note when the
// service said UNKNOWN; nothing otherwise.
[[nodiscard]] std::optional<CommandError> task_failure(const nlohmann::ordered_json& answer);

// Fails for FAILED, CANCELED and UNKNOWN ("task {id} {status}: [{code}]
// {message}", and the note when the service said UNKNOWN); prints the resume
// line for a running task (SUSPENDED included); prints the transcript of a
// transcription; otherwise saves the artifacts and prints their paths, each
// followed by `after_path` (or
// the JSON report).
[[nodiscard]] std::expected<void, CommandError> report_task_result(
    const nlohmann::ordered_json& answer, bool json, const AfterPath& after_path = {});
[[nodiscard]] std::expected<void, CommandError> report_task_result_with(
    const nlohmann::ordered_json& answer, bool json, const Saver& save,
    const AfterPath& after_path = {}, const std::vector<std::string>& uploaded = {});

// The tail of a submit that waits: the task id from the submit answer
// (else "no task_id in submit answer"), polling, then the result's report.
[[nodiscard]] std::expected<void, CommandError> wait_and_report(
    const resolve::Credential& credential, const nlohmann::ordered_json& submit_answer, bool json,
    const AfterPath& after_path = {}, const std::vector<std::string>& uploaded = {});

}  // namespace nimbra
