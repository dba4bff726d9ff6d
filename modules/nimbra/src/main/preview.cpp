/*
 * Decides whether generated pictures are shown inline and, if so, returns a callback that draws
 * each saved file.
 */
#include "preview.hpp"

#include <cstdlib>
#include <string_view>

#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra {

bool preview_on(Args args, bool json, const TerminalDescription& term) {
  // JSON output, a terminal without art, --no-preview or ORVIK_NIMBRA_PREVIEW=0 each turn previews
  // off.
  if (json || !term.art || has_switch(args, "--no-preview")) return false;
  const char* setting = std::getenv("ORVIK_NIMBRA_PREVIEW");
  return setting == nullptr || std::string_view(setting) != "0";
}

void show_picture(const std::filesystem::path& path, const TerminalDescription& term) {
  const auto picture = load_picture(path);
  if (!picture) {
    out_line("(cannot show: " + text::escape_controls(picture.error()) + ")");
    return;
  }
  // The box is full width and a third of the rows, so 48 rows give 16.
  out(term.art->draw(*picture, term.columns, term.rows / 3, term.cell_width, term.cell_height));
  out("\n");
  // A picture is large: it leaves at once rather than with the next line.
  flush_out();
}

AfterPath picture_preview(Args args, bool json) {
  if (!preview_on(args, json, terminal())) return {};
  return [](const std::string& path) { show_picture(path, terminal()); };
}

}  // namespace nimbra
