// Process entry: log level and logger, the env file, dispatch, and the one
// place where an outcome becomes output and an exit status.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.hpp"
#include "orvik/config/home.hpp"
#include "orvik/config/secrets.hpp"
#include "orvik/logging.hpp"
#include "orvik/posix.hpp"
#include "orvik/status_line.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"
#include "terminal.hpp"

namespace nimbra {
namespace {

// Writes each record as "[LEVEL target] message" on standard error.
class Stderr final : public logging::Logger {
 public:
  [[nodiscard]] bool enabled(const logging::Metadata&) const override { return true; }
  void log(const logging::Record& record) override {
    status_line::erase();
    std::string line = "[";
    line += logging::level_name(record.metadata.level);
    line += ' ';
    line += record.metadata.target;
    line += "] ";
    line += record.message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override {}
};

Stderr LOGGER;

// ORVIK_NIMBRA_LOG, else the family-wide ORVIK_LOG, else warn. A set but
// unparsable ORVIK_NIMBRA_LOG gives warn without looking further.
logging::Level choose_level() {
  auto value = config::home::env_raw("ORVIK_NIMBRA_LOG");
  if (!value || !text::is_valid_utf8(*value)) value = config::home::env_raw("ORVIK_LOG");
  if (!value) return logging::Level::Warn;
  return logging::parse_level(*value).value_or(logging::Level::Warn);
}

void print_error(const CommandError& error) {
  status_line::erase();
  std::string text;
  if (error.kind == CommandError::Kind::Runtime) text = "orvik-nimbra: ";
  text += error.message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The status line is for a person watching a terminal: standard error must
// be one, TERM must name a terminal that can erase a line, and
// ORVIK_NIMBRA_PROGRESS=0 turns it off.
bool wants_status_line() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return false;
  const char* setting = std::getenv("ORVIK_NIMBRA_PROGRESS");
  return setting == nullptr || std::string_view(setting) != "0";
}

// Dim text on standard error needs a terminal there that knows styles.
bool wants_styled_stderr() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

int exit_status(const CommandError& error) {
  return error.kind == CommandError::Kind::Usage ? 2 : 1;
}

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream must not lend
  // its number to one.
  posix::fill_standard_descriptors();

  // A closed pipe on standard output becomes a failed write, reported below,
  // instead of a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);

  const auto level = nimbra::choose_level();
  if (logging::set_logger(nimbra::LOGGER)) logging::set_max_level(level);

  config::secrets::apply_to_process_env();
  status_line::enable(nimbra::wants_status_line());
  nimbra::describe_terminal();
  nimbra::set_styled_stderr(nimbra::wants_styled_stderr());

  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!text::is_valid_utf8(arg)) {
      nimbra::print_error(nimbra::runtime_failure(
          "argument " + std::to_string(i) + " is not valid UTF-8: " + text::quoted_literal(arg)));
      return 1;
    }
    args.push_back(std::move(arg));
  }

  const auto outcome = nimbra::run(args);
  status_line::erase();
  nimbra::flush_out();
  // The history is written once the command's own output is complete.
  const auto record_outcome = [&outcome] {
    if (const auto warning = nimbra::finish_record(outcome))
      nimbra::print_history_warning(*warning);
  };
  if (!outcome) {
    nimbra::print_error(outcome.error());
    record_outcome();
    return nimbra::exit_status(outcome.error());
  }
  if (nimbra::out_error() != 0) {
    nimbra::print_error(nimbra::runtime_failure(nimbra::out_error_message()));
    record_outcome();
    return 1;
  }
  record_outcome();
  return 0;
}
