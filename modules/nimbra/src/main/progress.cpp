#include "progress.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "orvik/status_line.hpp"

namespace nimbra {

namespace {

constexpr std::string_view DOT = " · ";
// A request that answers within this time never shows a line: no flicker
// for the usual quick call.
constexpr double SHOW_AFTER_S = 0.25;
// A body this large carries inlined pictures; a plain prompt goes out in
// one piece and is not worth a line of its own.
constexpr std::int64_t UPLOAD_SHOWN_FROM = 64 * 1024;

std::string whole_seconds(double seconds) {
  return std::to_string(static_cast<long>(seconds)) + " s";
}

// Bytes done, the total when known, and the average rate so far.
std::string transfer_text(std::int64_t done, std::int64_t total, double seconds) {
  std::string text = byte_size(done);
  if (total > 0) text += " of " + byte_size(total);
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  text += std::string(DOT) + byte_size(static_cast<std::int64_t>(rate)) + "/s";
  return text;
}

}  // namespace

std::string byte_size(std::int64_t bytes) {
  constexpr auto UNITS = std::to_array<std::string_view>({"KiB", "MiB", "GiB", "TiB"});
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < UNITS.size(); value /= 1024) ++unit;
  char number[32];
  std::snprintf(number, sizeof number, "%.1f ", std::floor(value * 10) / 10);
  return number + std::string(UNITS[unit]);
}

std::string chat_wait_text(std::string_view model, const wire::Progress& progress) {
  if (progress.send_total >= UPLOAD_SHOWN_FROM && progress.sent < progress.send_total)
    return "uploading " + transfer_text(progress.sent, progress.send_total, progress.seconds);
  return std::string(model) + std::string(DOT) + (progress.thinking ? "thinking " : "waiting ") +
         whole_seconds(progress.seconds);
}

std::string request_text(std::string_view model, long limit_s, const wire::Progress& progress) {
  if (progress.send_total >= UPLOAD_SHOWN_FROM && progress.sent < progress.send_total)
    return "uploading " + transfer_text(progress.sent, progress.send_total, progress.seconds);
  return std::string(model) + std::string(DOT) + whole_seconds(progress.seconds) + " of " +
         std::to_string(limit_s) + " s";
}

std::function<std::string(const wire::Progress&)> request_line(std::string_view model,
                                                               long limit_s) {
  return [model = std::string(model), limit_s](const wire::Progress& progress) {
    return request_text(model, limit_s, progress);
  };
}

std::string download_text(const wire::Progress& progress, std::size_t index, std::size_t count) {
  std::string text = "downloading ";
  if (count > 1)
    text += std::to_string(index + 1) + " of " + std::to_string(count) + std::string(DOT);
  return text + transfer_text(progress.received, progress.receive_total, progress.seconds);
}

std::string poll_text(std::string_view status, int waited_s, int limit_s,
                      std::optional<int> next_check_s) {
  std::string text = "task " + std::string(status) + std::string(DOT) + std::to_string(waited_s) +
                     " s of " + std::to_string(limit_s) + " s" + std::string(DOT);
  return text + (next_check_s ? "next check in " + std::to_string(*next_check_s) + " s"
                              : std::string("checking"));
}

TransferLine::TransferLine(Describe describe) {
  if (!status_line::enabled()) return;
  watch_.emplace([describe = std::move(describe)](const wire::Progress& progress) {
    // libcurl reports on every piece it moves; the text is built only when
    // the line would be redrawn.
    if (progress.seconds >= SHOW_AFTER_S && status_line::due())
      status_line::show(describe(progress));
  });
}

TransferLine::~TransferLine() { stop(); }

void TransferLine::stop() {
  if (!watch_) return;
  watch_.reset();
  status_line::erase();
}

}  // namespace nimbra
