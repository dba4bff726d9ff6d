/*
 * Submits a prepared batch: uploads the input file under a transfer status line, then creates the
 * batch from the file id the upload returns. It then saves the input's custom_id order in a folder
 * named after the batch id, and reports the outcome as text or as JSON. A failed upload or create
 * ends the call as a runtime failure, as does an answer with no string "id". Failing to record the
 * order only prints a note.
 */
#include <filesystem>

#include "batch/report.hpp"
#include "batch/results.hpp"
#include "batch/service.hpp"
#include "batch/submit.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "recording.hpp"

namespace nimbra::batch_lane {

namespace {

using Json = nlohmann::ordered_json;

// Control characters in service or user text are escaped before they reach the terminal.
std::string shown(std::string_view text) { return text::escape_controls(text); }

}  // namespace

std::expected<void, CommandError> send_batch(PreparedInput input,
                                             const resolve::Credential& credential,
                                             const Submission& submission) {
  // Read before the call below, because argument evaluation order is unspecified. Otherwise
  // input.file.size could be read after input.file has been moved into the parameter.
  const std::uint64_t size = input.file.size;
  std::expected<Json, std::string> uploaded;
  {
    // The block ends the line object's lifetime as soon as the upload returns, before the batch is
    // created.
    const TransferLine line(request_line("batch", transfer_timeout_s(size)));
    uploaded =
        upload_file(credential, std::move(input.file), input.filename, transfer_timeout_s(size));
  }
  if (!uploaded) return std::unexpected(runtime_failure(uploaded.error()));
  const std::string* file_id = json_pointer::string_at(*uploaded, "/id");
  if (file_id == nullptr)
    return std::unexpected(
        runtime_failure("no file id in upload answer: " + shown(compact_json(*uploaded))));

  auto created =
      create_batch(credential, *file_id, input.checked.url, submission.window, submission.name);
  if (!created) return std::unexpected(runtime_failure(created.error()));
  const std::string* id = json_pointer::string_at(*created, "/id");
  if (id == nullptr)
    return std::unexpected(
        runtime_failure("no batch id in create answer: " + shown(compact_json(*created))));
  const std::string status = status_of(*created);
  note_task(*id, status);

  // Without its order --text cannot follow the input later; the batch runs
  // all the same, so this is a note, not a failure.
  std::optional<std::string> order_path;
  // The raw id becomes a relative folder in the working directory, so it is used only when it has
  // no control characters and no '/'. That keeps it to one path component: e.g. "batch_abc" gives
  // batch_abc/custom_ids.jsonl. Any other id skips the order without printing the note.
  if (text::escape_controls(*id) == *id && id->find('/') == std::string::npos) {
    auto recorded = record_order(std::filesystem::path(*id), input.checked.custom_ids);
    if (recorded)
      order_path = std::move(*recorded);
    else
      std::fprintf(stderr, "note: %s — answers.txt will not be available\n",
                   recorded.error().message.c_str());
  }
  if (submission.json) {
    Json report = Json::object();
    report["batch_id"] = *id;
    report["status"] = status;
    report["input_file_id"] = *file_id;
    report["requests"] = input.checked.requests;
    report["model"] = input.checked.model;
    report["host"] = credential.host->name;
    report["order"] = order_path ? Json(*order_path) : Json(nullptr);
    report["resume"] = resume_command(*id);
    out_json(report);
    return {};
  }
  out_line("batch " + shown(*id) + " submitted (" + status + ") — " +
           grouped(input.checked.requests) + " requests, model " + shown(input.checked.model) +
           " on host " + std::string(credential.host->name));
  out_line("resume: " + resume_command(shown(*id)));
  return {};
}

}  // namespace nimbra::batch_lane
