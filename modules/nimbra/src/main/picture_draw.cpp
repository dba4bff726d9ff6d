// The one file that includes chafa: what the terminal can draw, read from
// its environment by chafa's terminal database, and the drawing itself in
// the best protocol it has (kitty, iTerm2, sixels), else as character art
// in as many colours as it has.
#include <chafa.h>

#include "picture.hpp"

namespace nimbra {

namespace {

// These deleters let each chafa or GLib object be released when its unique_ptr leaves scope, on
// every return from detect and draw.
struct TermInfoUnref {
  void operator()(ChafaTermInfo* info) const { chafa_term_info_unref(info); }
};
struct ConfigUnref {
  void operator()(ChafaCanvasConfig* config) const { chafa_canvas_config_unref(config); }
};
struct CanvasUnref {
  void operator()(ChafaCanvas* canvas) const { chafa_canvas_unref(canvas); }
};
struct StringFree {
  void operator()(GString* text) const { g_string_free(text, TRUE); }
};

// The richest colours the terminal's description offers.
ChafaCanvasMode best_canvas_mode(const ChafaTermInfo* info) {
  // Checked from richest to poorest; the first sequence the description has decides. With none,
  // the canvas uses only foreground and background.
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_DIRECT) != 0)
    return CHAFA_CANVAS_MODE_TRUECOLOR;
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_256) != 0)
    return CHAFA_CANVAS_MODE_INDEXED_240;
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_16) != 0)
    return CHAFA_CANVAS_MODE_INDEXED_16;
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_8) != 0)
    return CHAFA_CANVAS_MODE_INDEXED_8;
  return CHAFA_CANVAS_MODE_FGBG;
}

// Checked in the enum's order, best first. A terminal with no known image sequence falls back to
// Symbols.
PictureProtocol best_protocol(const ChafaTermInfo* info) {
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1) != 0)
    return PictureProtocol::Kitty;
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_ITERM2_IMAGE) != 0)
    return PictureProtocol::Iterm2;
  if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS) != 0)
    return PictureProtocol::Sixels;
  return PictureProtocol::Symbols;
}

ChafaPixelMode pixel_mode(PictureProtocol protocol) {
  switch (protocol) {
    case PictureProtocol::Kitty:
      return CHAFA_PIXEL_MODE_KITTY;
    case PictureProtocol::Iterm2:
      return CHAFA_PIXEL_MODE_ITERM2;
    case PictureProtocol::Sixels:
      return CHAFA_PIXEL_MODE_SIXELS;
    case PictureProtocol::Symbols:
      // Symbols leaves the switch to share the fallback return below.
      break;
  }
  return CHAFA_PIXEL_MODE_SYMBOLS;
}

}  // namespace

// Filled once by detect and only read afterwards. info stays alive because chafa_canvas_print
// needs it to write this terminal's sequences.
struct TerminalArt::State {
  std::unique_ptr<ChafaTermInfo, TermInfoUnref> info;
  PictureProtocol protocol = PictureProtocol::Symbols;
  ChafaCanvasMode canvas_mode = CHAFA_CANVAS_MODE_FGBG;
};

TerminalArt::TerminalArt(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalArt::~TerminalArt() = default;
TerminalArt::TerminalArt(TerminalArt&&) noexcept = default;
TerminalArt& TerminalArt::operator=(TerminalArt&&) noexcept = default;

TerminalArt TerminalArt::detect(char** envp) {
  auto state = std::make_unique<State>();
  state->info.reset(chafa_term_db_detect(chafa_term_db_get_default(), envp));
  state->protocol = best_protocol(state->info.get());
  state->canvas_mode = best_canvas_mode(state->info.get());
  return TerminalArt(std::move(state));
}

PictureProtocol TerminalArt::protocol() const { return state_->protocol; }

std::string TerminalArt::draw(const Picture& picture, int columns, int rows, int cell_width,
                              int cell_height) const {
  // A cell is about twice as high as wide unless the terminal says better.
  const bool cells_known = cell_width > 0 && cell_height > 0;
  // The ratio is width over height. Cells of 8×20 pixels give 0.4, while 10×20 give the same 0.5
  // as the default.
  const float font_ratio =
      cells_known ? static_cast<float>(cell_width) / static_cast<float>(cell_height) : 0.5F;
  // These enter as the box in cells and come back reduced to the picture's aspect. With zoom on
  // and stretch off, a small picture may grow but is never distorted.
  gint width = columns;
  gint height = rows;
  chafa_calc_canvas_geometry(picture.width, picture.height, &width, &height, font_ratio, TRUE,
                             FALSE);
  const std::unique_ptr<ChafaCanvasConfig, ConfigUnref> config(chafa_canvas_config_new());
  chafa_canvas_config_set_geometry(config.get(), width, height);
  chafa_canvas_config_set_canvas_mode(config.get(), state_->canvas_mode);
  chafa_canvas_config_set_pixel_mode(config.get(), pixel_mode(state_->protocol));
  // Without known cell pixels, chafa keeps its own default cell size.
  if (cells_known) chafa_canvas_config_set_cell_geometry(config.get(), cell_width, cell_height);
  const std::unique_ptr<ChafaCanvas, CanvasUnref> canvas(chafa_canvas_new(config.get()));
  // A stride of width × 4 matches Picture's unpadded rows, and UNASSOCIATED matches its
  // non-premultiplied alpha.
  chafa_canvas_draw_all_pixels(canvas.get(), CHAFA_PIXEL_RGBA8_UNASSOCIATED, picture.rgba.data(),
                               picture.width, picture.height, picture.width * 4);
  const std::unique_ptr<GString, StringFree> text(
      chafa_canvas_print(canvas.get(), state_->info.get()));
  // Copied by length, not up to a NUL, so every byte of the drawing survives. The GString is freed
  // when text leaves scope.
  return {text->str, text->len};
}

}  // namespace nimbra
