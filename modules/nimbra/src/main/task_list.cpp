// orvik nimbra tasks [--refresh] [--json]: the asynchronous tasks this
// program submitted or looked at, from the history, newest first.
#include "batch/report.hpp"
#include "batch/service.hpp"
#include "commands.hpp"
#include "credential.hpp"
#include "history_report.hpp"
#include "nimbra/wire.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/status_line.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"
#include "tasks.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The service forgets a task after this long.
constexpr std::int64_t TASK_LIFETIME_MS = 24LL * 60 * 60 * 1000;

// A batch lives as long as its window and its files; only tasks expire so.
bool expired(const history::TaskRow& task, std::int64_t now) {
  // TASK_LIFETIME_MS is 86400000, so a non-batch task first seen 25 hours ago is expired, one seen
  // 23 hours ago is not, and a batch never is.
  return task.kind != "batch" && now - task.first_seen_ms > TASK_LIFETIME_MS;
}

// "42 s", "12 min", "5 h", "3 d".
std::string age_text(std::int64_t ms) {
  // Negative ages count as 0 and every unit truncates: 90000 ms is "1 min" and 7199000 ms is "1
  // h".
  const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

std::string task_line(const history::TaskRow& task, std::int64_t now, std::size_t width) {
  // The whole line, prompt included, is cut to width characters at the end, so a narrow listing
  // loses its rightmost columns first.
  std::string line = text::escape_controls(task.id) + "  " + text::pad_right(task.kind, 5) + "  " +
                     text::escape_controls(task.model) + "  " + text::escape_controls(task.status) +
                     "  " + age_text(now - task.first_seen_ms) + "  ";
  if (expired(task, now)) line += "expired  ";
  line += first_line_shown(task.prompt);
  return std::string(text::first_chars(line, width));
}

Json task_json(const history::TaskRow& task, std::int64_t now) {
  // Holds the raw server strings rather than escaped ones; age_s is whole seconds, truncated
  // toward zero and not clamped.
  Json out = Json::object();
  out["task_id"] = task.id;
  out["kind"] = task.kind;
  out["model"] = task.model;
  out["host"] = task.host;
  out["prompt"] = task.prompt;
  out["status"] = task.status;
  out["submitted"] = iso_time(task.first_seen_ms);
  out["last_seen"] = iso_time(task.last_seen_ms);
  out["age_s"] = (now - task.first_seen_ms) / 1000;
  out["expired"] = expired(task, now);
  return out;
}

void stderr_line(const std::string& text) {
  // The status line is erased first so the message does not run into it.
  status_line::erase();
  const std::string line = "orvik-nimbra: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Asks the service once about each task that has not ended, in the order
// listed, and records what it says. Returns how many could not be asked.
int refresh(history::Store& store, std::vector<history::TaskRow>& tasks) {
  int failed = 0;
  for (history::TaskRow& task : tasks) {
    // Ended tasks are skipped without asking; each other task gets a credential for the host
    // recorded with it.
    if (history::task_ended(task.status)) continue;
    const auto credential = pick_credential({}, task.host);
    if (!credential) {
      stderr_line("task " + text::escape_controls(task.id) + ": " + credential.error().message);
      ++failed;
      continue;
    }
    const bool batch = task.kind == "batch";
    const auto answer = batch ? batch_lane::get_batch(*credential, task.id)
                              : wire::get(*credential->host, credential->key, credential->source,
                                          "/tasks/" + task.id, TASK_GET_TIMEOUT_S);
    // The failure is printed and counted, but later tasks are still refreshed.
    if (!answer) {
      stderr_line("task " + text::escape_controls(task.id) + ": " + answer.error());
      ++failed;
      continue;
    }
    if (batch) {
      task.status = batch_lane::status_of(*answer);
    } else {
      const std::string* status = json_pointer::string_at(*answer, "/output/task_status");
      // A task answer without a string task_status is recorded as "UNKNOWN".
      task.status = status != nullptr ? *status : "UNKNOWN";
    }
    // The row in memory is updated even if the store write fails; that failure is only a warning
    // and does not count toward failed.
    task.last_seen_ms = now_ms();
    if (auto noted = store.note_task(task.id, task.status, task.last_seen_ms); !noted)
      print_history_warning(noted.error());
  }
  return failed;
}

}  // namespace

CommandResult tasks(Args args) {
  const bool json = has_switch(args, "--json");
  auto store = read_history("tasks");
  if (!store) return std::unexpected(store.error());
  std::vector<history::TaskRow> rows;
  // With no history store, the list is empty and --refresh does nothing.
  if (*store) {
    auto listed = (*store)->tasks();
    if (!listed) return std::unexpected(runtime_failure(listed.error()));
    rows = std::move(*listed);
  }
  int failed = 0;
  if (*store && has_switch(args, "--refresh")) failed = refresh(**store, rows);
  // Taken after the refresh, so ages and expiry are judged when the list is printed.
  const std::int64_t now = now_ms();
  if (json) {
    Json list = Json::array();
    for (const history::TaskRow& task : rows) list.push_back(task_json(task, now));
    out_json(Json{{"tasks", std::move(list)}});
  } else {
    const std::size_t width = listing_width();
    for (const history::TaskRow& task : rows) out_line(task_line(task, now, width));
  }
  // The list has already been printed; the refresh failures only turn the command's result into an
  // error.
  if (failed > 0)
    return std::unexpected(runtime_failure(
        std::to_string(failed) + (failed == 1 ? " task" : " tasks") + " could not be refreshed"));
  return {};
}

}  // namespace nimbra
