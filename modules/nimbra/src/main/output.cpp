/*
 * Sends command text to standard output through stdio, erasing the status line before each write.
 * The errno of the first failed write or flush is kept in g_error, so main can report it once the
 * command has finished. Standard error writes go unchecked, and err_dim wraps text in DIM and
 * PLAIN only after set_styled_stderr(true).
 */
#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "orvik/posix.hpp"
#include "orvik/status_line.hpp"

namespace nimbra {

namespace {
int g_error = 0;
bool g_styled_stderr = false;

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view PLAIN = "\x1b[22m";

void note_failure() {
  // Only the first failure is kept. A failure that left errno at 0 is recorded as EIO, so
  // out_error is never 0 after a failure.
  if (g_error == 0) g_error = errno != 0 ? errno : EIO;
}
}  // namespace

void out(std::string_view text) {
  if (text.empty()) return;
  status_line::erase();
  // Cleared first so a short write that sets no errno is not blamed on an older value.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_failure();
}

void out_line(std::string_view text) {
  out(text);
  out("\n");
}

void flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0) note_failure();
}

int out_error() { return g_error; }

std::string out_error_message() {
  return "cannot write standard output: " + posix::error_text(g_error);
}

void set_styled_stderr(bool on) { g_styled_stderr = on; }
bool styled_stderr() { return g_styled_stderr; }

// A failed write to standard error has nowhere to be reported.
void err(std::string_view text) {
  if (text.empty()) return;
  status_line::erase();
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

void err_dim(std::string_view text) {
  if (text.empty()) return;
  if (!g_styled_stderr) return err(text);
  err(std::string(DIM) + std::string(text) + std::string(PLAIN));
}

std::string compact_json(const nlohmann::ordered_json& value) {
  // An indent of -1 gives one line. The replace handler substitutes invalid UTF-8 instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void out_json(const nlohmann::ordered_json& value) { out_line(compact_json(value)); }

void out_json_pretty(const nlohmann::ordered_json& value) {
  out_line(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace nimbra
