// What the status line says while the user waits, and the watch that keeps
// it up to date during a request. Everything here is silent unless the
// status line is on (standard error is a terminal; see main.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nimbra/wire.hpp"

namespace nimbra {

// "512 B", "12.4 KiB", "200.0 MiB", "1.5 GiB".
[[nodiscard]] std::string byte_size(std::int64_t bytes);

// "qwen3.8-max · waiting 12 s", or "qwen3.8-max · thinking 31 s" once the
// model sends reasoning; while attachments are still being sent, the upload
// as request_text shows it.
[[nodiscard]] std::string chat_wait_text(std::string_view model, const wire::Progress& progress);

// "wan2.6-t2i · 37 s of 240 s"; while a request body of 64 KiB or more
// (inlined pictures) is still being sent, the upload instead: "uploading
// 3.1 MiB of 14.0 MiB · 5.2 MiB/s".
[[nodiscard]] std::string request_text(std::string_view model, long limit_s,
                                       const wire::Progress& progress);

// request_text of this model and limit, for a TransferLine.
[[nodiscard]] std::function<std::string(const wire::Progress&)> request_line(std::string_view model,
                                                                             long limit_s);

// "downloading 12.4 MiB of 200.0 MiB · 48.1 MiB/s" (without "of …" while
// the size is unknown); with several files, "downloading 2 of 3 · …".
[[nodiscard]] std::string download_text(const wire::Progress& progress, std::size_t index,
                                        std::size_t count);

// "task RUNNING · 95 s of 600 s · next check in 7 s", or "… · checking"
// while the task is being asked.
[[nodiscard]] std::string poll_text(std::string_view status, int waited_s, int limit_s,
                                    std::optional<int> next_check_s);

// While it lives and the status line is on, the line shows `describe` of
// the running transfer's progress; quick transfers (under a quarter of a
// second) show nothing. Erased at the end.
class TransferLine {
 public:
  using Describe = std::function<std::string(const wire::Progress& progress)>;
  explicit TransferLine(Describe describe);
  ~TransferLine();
  TransferLine(const TransferLine&) = delete;
  TransferLine& operator=(const TransferLine&) = delete;

  // Ends the line early, erasing it; later progress shows nothing.
  void stop();

 private:
  std::optional<wire::WatchTransfers> watch_;
};

}  // namespace nimbra
