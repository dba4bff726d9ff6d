/*
 * Takes asynchronous tasks from submission to saved result. report_submit prints and records a new
 * task. poll_task builds live seams and hands them to poll_task_with, which asks for the task,
 * records its status, and sleeps between asks until the task leaves the running states or the time
 * limit is reached. report_task_result_with then turns a final answer into an error, a resume
 * hint, a transcript, or saved files and their printed paths. The live seams share one PollState,
 * so the status line shows the same status and waited time during both the GET and the sleep.
 */
#include "tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "gallery_store.hpp"
#include "input_media.hpp"
#include "nimbra/wire.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/status_line.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "recording.hpp"
#include "transcript.hpp"

namespace nimbra {

using Json = nlohmann::ordered_json;

namespace {

std::string string_or(const Json& answer, std::string_view pointer, std::string_view fallback) {
  // A value that is not a string counts as absent, so a numeric task_status gives the fallback.
  const std::string* value = json_pointer::string_at(answer, pointer);
  return value != nullptr ? *value : std::string(fallback);
}

// The server's text as a message or line shows it: controls escaped. JSON
// output carries the raw text instead.
std::string shown(std::string_view server_text) { return text::escape_controls(server_text); }

// SUSPENDED is a pause the service may lift again, so waiting goes on.
bool still_running(std::string_view status) {
  // Every other status, including ones the service may add, ends waiting.
  return status == "PENDING" || status == "RUNNING" || status == "SUSPENDED";
}

// Where the live poller stands, for its status line.
struct PollState {
  std::string status;  // empty until the first answer
  int waited_s = 0;
};

void stderr_line(std::string_view line) {
  status_line::erase();
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Text output passes an escaped id here; the JSON report passes the raw one.
std::string resume_command(std::string_view id) {
  return "orvik nimbra task " + std::string(id) + " --wait";
}

std::expected<void, CommandError> report_submit(const Json& answer, std::string_view model,
                                                std::string_view host_name, bool json,
                                                const std::vector<std::string>& uploaded) {
  const std::string* id = json_pointer::string_at(answer, "/output/task_id");
  // Checked first, so nothing is recorded for an answer without an id.
  if (id == nullptr)
    return std::unexpected(
        runtime_failure("no task_id in submit answer: " + shown(compact_json(answer))));
  const std::string status = string_or(answer, "/output/task_status", "PENDING");
  // The answer and the task are recorded before any output is written.
  note_answer(answer);
  note_task(*id, status);
  if (json) {
    Json report = Json::object();
    report["task_id"] = *id;
    report["task_status"] = status;
    report["model"] = model;
    report["host"] = host_name;
    report["resume"] = resume_command(*id);
    // request_id is null when the answer lacks it; "uploaded" appears only when some file went
    // through the temporary storage.
    report["request_id"] = json_pointer::or_null(answer, "/request_id");
    if (!uploaded.empty()) report["uploaded"] = uploaded;
    out_json(report);
  } else {
    const std::string shown_id = shown(*id);
    out_line("task " + shown_id + " submitted (" + shown(status) + ") — model " +
             std::string(model) + " on host " + std::string(host_name));
    out_line("resume: " + resume_command(shown_id));
  }
  return {};
}

namespace {

// The sleep between two polls. On a terminal it wakes every tenth of a
// second to redraw the status line; elsewhere it is one plain sleep.
void poll_sleep(PollState& state, int seconds) {
  using Clock = std::chrono::steady_clock;
  // Off a terminal, one plain sleep is made and state.waited_s is not advanced.
  if (!status_line::enabled()) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return;
  }
  // The check that follows shows the time waited including this sleep.
  const int waited_before = state.waited_s;
  // With waited_s 30 and a 15 s sleep, after 4.2 s the line shows 34 s waited and 11 s left, the
  // ceiling of 10.8.
  state.waited_s += seconds;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto now = start; now < end; now = Clock::now()) {
    const auto slept = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    const auto left = std::chrono::ceil<std::chrono::seconds>(end - now).count();
    if (status_line::due())
      status_line::show(poll_text(state.status, waited_before + static_cast<int>(slept),
                                  POLL_LIMIT_S, static_cast<int>(left)));
    // Each step sleeps at most 100 ms, and the last step is shortened so the loop ends at end.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
  }
  // Erased so the next progress line starts on a clean terminal line.
  status_line::erase();
}

}  // namespace

PollSeams live_poll_seams(const resolve::Credential& credential) {
  // Shared by the seams: the get shows it while it asks, the sleep while
  // it waits.
  auto state = std::make_shared<PollState>();
  PollSeams seams;
  // credential is captured by reference and must outlive the seams, as it does within poll_task's
  // call.
  seams.get = [&credential, state](std::string_view id) {
    const TransferLine line([state, id = shown(id)](const wire::Progress&) {
      // Before the first waiting() call the status is empty and the line says "checking";
      // afterwards it shows status and waited time without a countdown.
      return state->status.empty()
                 ? "task " + id + " · checking"
                 : poll_text(state->status, state->waited_s, POLL_LIMIT_S, std::nullopt);
    });
    return wire::get(*credential.host, credential.key, credential.source,
                     "/tasks/" + std::string(id), TASK_GET_TIMEOUT_S);
  };
  seams.sleep = [state](int seconds) { poll_sleep(*state, seconds); };
  seams.progress = stderr_line;
  seams.waiting = [state](std::string_view status, int waited_s) {
    state->status = status;
    state->waited_s = waited_s;
  };
  return seams;
}

std::expected<Json, CommandError> poll_task(const resolve::Credential& credential,
                                            std::string_view id) {
  return poll_task_with(live_poll_seams(credential), id);
}

std::expected<Json, CommandError> poll_task_with(const PollSeams& seams, std::string_view id) {
  // The id may come from a submit answer.
  const std::string task_id = shown(id);
  // Asks at waited 0, 15, …, 600: 41 asks and 40 sleeps totalling 600 s before the time-limit
  // error.
  for (int waited = 0;; waited += POLL_INTERVAL_S) {
    auto answer = seams.get(id);
    if (!answer) return std::unexpected(runtime_failure(answer.error()));
    // Past this test the status is one of the running states, nothing to escape.
    const std::string status = string_or(*answer, "/output/task_status", "UNKNOWN");
    // Recorded before the check below, so the final status reaches the history too.
    note_task(id, status);
    if (!still_running(status)) return std::move(*answer);
    // Checked only after a running answer, so a task that has ended by the ask at 600 s is still
    // reported.
    if (waited >= POLL_LIMIT_S)
      return std::unexpected(runtime_failure("task " + task_id + " still " + status + " after " +
                                             std::to_string(POLL_LIMIT_S) +
                                             "s — resume later with: " + resume_command(task_id)));
    seams.progress("task " + task_id + ": " + status + " — polling again in " +
                   std::to_string(POLL_INTERVAL_S) + "s (" + std::to_string(waited) + "s waited)");
    // waiting is optional, so a test seam may leave it empty.
    if (seams.waiting) seams.waiting(status, waited);
    seams.sleep(POLL_INTERVAL_S);
  }
}

TaskArtifacts task_artifacts(const Json& answer) {
  TaskArtifacts artifacts;
  // URLs keep this order: video, then result items, then choice images; a non-string video_url is
  // not added but still makes kind "video".
  if (const std::string* video = json_pointer::string_at(answer, "/output/video_url"))
    artifacts.urls.push_back(*video);
  if (const Json* results = json_pointer::at(answer, "/output/results");
      results && results->is_array()) {
    for (const Json& item : *results) {
      // Items that are not objects, or have no string "url", are skipped.
      if (!item.is_object()) continue;
      const auto url = item.find("url");
      if (url != item.end() && url->is_string()) artifacts.urls.push_back(url->get<std::string>());
    }
  }
  for (std::string& url : choice_image_urls(answer)) artifacts.urls.push_back(std::move(url));
  // "image" is used even when no URL was found.
  artifacts.kind = json_pointer::at(answer, "/output/video_url") != nullptr ? "video" : "image";
  return artifacts;
}

std::expected<void, CommandError> report_task_result(const Json& answer, bool json,
                                                     const AfterPath& after_path) {
  return report_task_result_with(answer, json, save_urls, after_path);
}

std::optional<CommandError> task_failure(const Json& answer) {
  // A missing task_status counts as UNKNOWN and so fails, with "?" standing for a missing id; each
  // call records the answer and status.
  const std::string id = string_or(answer, "/output/task_id", "?");
  const std::string status = string_or(answer, "/output/task_status", "UNKNOWN");
  note_answer(answer);
  note_task(id, status);
  if (status == "FAILED" || status == "CANCELED" || status == "UNKNOWN") {
    std::string message = "task " + shown(id) + " " + status + ": [" +
                          shown(string_or(answer, "/output/code", "")) + "] " +
                          shown(string_or(answer, "/output/message", "(no message)"));
    // The service's own UNKNOWN (not a missing status) is ambiguous and
    // easily misread as a lost task: say what it means.
    if (const std::string* given = json_pointer::string_at(answer, "/output/task_status");
        given != nullptr && *given == "UNKNOWN")
      message += "\n" + std::string(UNKNOWN_NOTE);
    return runtime_failure(message);
  }
  return std::nullopt;
}

std::expected<void, CommandError> report_task_result_with(
    const Json& answer, bool json, const Saver& save, const AfterPath& after_path,
    const std::vector<std::string>& uploaded) {
  // Order: failure first, then a still-running task, then a transcription, then saved files.
  if (auto failure = task_failure(answer)) return std::unexpected(std::move(*failure));
  const std::string id = string_or(answer, "/output/task_id", "?");
  const std::string status = string_or(answer, "/output/task_status", "UNKNOWN");
  // A SUSPENDED task lands here and succeeds with a resume line; in JSON mode the raw answer is
  // printed instead.
  if (still_running(status)) {
    if (json)
      out_json(answer);
    else
      out_line("task " + shown(id) + ": " + status +
               " — resume with: " + resume_command(shown(id)));
    return {};
  }
  // A transcription's result is its text, not files for the gallery.
  if (is_transcription_task(answer))
    return report_transcription(answer, std::nullopt, {},
                                json ? TranscriptFormat::Json : TranscriptFormat::Text, false,
                                fetch_transcription);
  const TaskArtifacts artifacts = task_artifacts(answer);
  // All URLs go to save in one call, even when the list is empty.
  const auto paths = save(artifacts.urls, artifacts.kind);
  if (!paths) return std::unexpected(paths.error());
  note_paths(*paths);
  if (!json) {
    for (const std::string& path : *paths) {
      out_line(path);
      // after_path runs right after each path is printed, and only in text mode.
      if (after_path) after_path(path);
    }
    return {};
  }
  Json report = Json::object();
  report["task_id"] = id;
  report["task_status"] = status;
  report["paths"] = *paths;
  // usage and request_id are null when the answer lacks them.
  report["usage"] = json_pointer::or_null(answer, "/usage");
  report["request_id"] = json_pointer::or_null(answer, "/request_id");
  if (!uploaded.empty()) report["uploaded"] = uploaded;
  out_json(report);
  return {};
}

std::expected<void, CommandError> wait_and_report(const resolve::Credential& credential,
                                                  const Json& submit_answer, bool json,
                                                  const AfterPath& after_path,
                                                  const std::vector<std::string>& uploaded) {
  const std::string* id = json_pointer::string_at(submit_answer, "/output/task_id");
  if (id == nullptr) return std::unexpected(runtime_failure("no task_id in submit answer"));
  const auto final_answer = poll_task(credential, *id);
  if (!final_answer) return std::unexpected(final_answer.error());
  // uploaded reaches only the JSON report; saving uses save_urls as report_task_result does.
  return report_task_result_with(*final_answer, json, save_urls, after_path, uploaded);
}

}  // namespace nimbra
