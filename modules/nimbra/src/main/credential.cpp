/*
 * Chooses the credential a command runs with, from --host or a fallback host, and notes it for the
 * history.
 */
#include "credential.hpp"

#include "recording.hpp"

namespace nimbra {

std::expected<resolve::Credential, CommandError> pick_credential(
    Args args, const std::optional<std::string>& fallback_host) {
  auto host = flag_value(args, "--host");
  // A bare --host with no value leaves host empty and skips the fallback, so pick chooses as if no
  // host were given.
  if (!host && !has_switch(args, "--host")) host = fallback_host;
  auto credentials = resolve::resolve_all();
  if (!credentials) return std::unexpected(runtime_failure(credentials.error()));
  auto picked = resolve::pick(std::move(*credentials), host);
  if (!picked) return std::unexpected(runtime_failure(picked.error()));
  note_credential(*picked);
  return std::move(*picked);
}

}  // namespace nimbra
