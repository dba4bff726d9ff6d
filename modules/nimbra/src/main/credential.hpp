// The credential a command uses: the one for --host, or the preferred one.
#pragma once

#include <expected>

#include "args.hpp"
#include "command_error.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra {

// Reads --host like any value flag, resolves every key, and picks; every
// failure is a runtime error with resolution's message.
// Without --host, `fallback_host` (a host name) is used when given. The
// credential is noted for the history.
[[nodiscard]] std::expected<resolve::Credential, CommandError> pick_credential(
    Args args, const std::optional<std::string>& fallback_host = std::nullopt);

}  // namespace nimbra
