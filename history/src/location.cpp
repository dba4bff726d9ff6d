/*
 * Works out where the history database lives from the environment, with an explicit setting first
 * and the XDG data folder or HOME after it, and tells finished task or batch statuses from running
 * ones by matching them against a fixed list of running statuses.
 */
#include <string>

#include "nimbra/history.hpp"

namespace history {

std::expected<std::optional<fs::path>, std::string> database_path(const EnvLookup& env) {
  if (const auto chosen = env("ORVIK_NIMBRA_HISTORY"); chosen && !chosen->empty()) {
    if (*chosen == OFF) return std::optional<fs::path>{};
    return std::optional<fs::path>{fs::path(*chosen)};
  }
  fs::path data;
  // The XDG rule: a relative XDG_DATA_HOME is ignored.
  if (const auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data = *xdg;
  } else if (const auto home = env("HOME"); home && !home->empty()) {
    data = fs::path(*home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
  }
  // For example, HOME=/home/u with no XDG_DATA_HOME gives
  // /home/u/.local/share/orvik-nimbra/history.db.
  return std::optional<fs::path>{data / "orvik-nimbra" / "history.db"};
}

bool task_ended(std::string_view status) {
  // Tasks' statuses are in capitals, batches' in lower case.
  for (const std::string_view running :
       {"PENDING", "RUNNING", "SUSPENDED", "validating", "in_progress", "finalizing", "cancelling"})
    if (status == running) return false;
  // Any status not in the list, including an empty or unknown one, counts as ended.
  return true;
}

}  // namespace history
