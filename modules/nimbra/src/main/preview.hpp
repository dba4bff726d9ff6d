// Pictures shown on the terminal under their paths: after image saves
// them, and for gallery --show.
#pragma once

#include <filesystem>
#include <string>

#include "args.hpp"
#include "gallery_store.hpp"
#include "terminal.hpp"

namespace nimbra {

// Pictures are shown when standard output is a terminal that can draw
// them, unless the output is JSON, --no-preview is given or
// ORVIK_NIMBRA_PREVIEW is "0".
[[nodiscard]] bool preview_on(Args args, bool json, const TerminalDescription& term);

// Draws the picture in a box as wide as the terminal and a third of its
// height, and ends the line; a file that does not decode shows
// "(cannot show: {reason})" instead.
void show_picture(const std::filesystem::path& path, const TerminalDescription& term);

// show_picture on this process's terminal after each saved path, when
// preview_on; empty (nothing shown) otherwise.
[[nodiscard]] AfterPath picture_preview(Args args, bool json);

}  // namespace nimbra
