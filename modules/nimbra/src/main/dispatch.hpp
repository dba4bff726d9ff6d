// The dispatcher: picks the handler by the command word.
#pragma once

#include <string_view>

#include "args.hpp"
#include "command_error.hpp"

namespace nimbra {

extern const std::string_view HELP_TEXT;
extern const std::string_view DESCRIPTION;
// "orvik-nimbra X.Y.Z": the name and the version the package carries.
extern const std::string_view VERSION_LINE;

[[nodiscard]] CommandResult run(Args args);

}  // namespace nimbra
