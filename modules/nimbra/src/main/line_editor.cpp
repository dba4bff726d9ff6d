// The one file that includes <histedit.h>.
#include "line_editor.hpp"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cwchar>

namespace nimbra {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// How often a waiting read looks whether Ctrl-C has come: a signal that
// lands just before the read begins would otherwise go unseen.
constexpr int INTERRUPT_CHECK_MS = 100;

// Reads one character for libedit. Ctrl-C ends it: the prompt then reports
// Interrupted instead of reading on.
int read_char(EditLine*, wchar_t* out) {
  std::mbstate_t state{};
  for (;;) {
    if (g_interrupted != 0) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, INTERRUPT_CHECK_MS) <= 0) continue;  // nothing yet, or a signal
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR && g_interrupted == 0) continue;
      return -1;
    }
    const std::size_t used = std::mbrtowc(out, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes to come
    if (used == static_cast<std::size_t>(-1)) {
      *out = L'\uFFFD';
      return 1;
    }
    return 1;
  }
}

}  // namespace

struct LineEditor::Impl {
  EditLine* el = nullptr;
  History* history = nullptr;
  std::string prompt;
  ~Impl() {
    if (el != nullptr) el_end(el);
    if (history != nullptr) history_end(history);
  }
};

namespace {

char* prompt_of(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor::Impl*>(data)->prompt.data();
}

}  // namespace

LineEditor::LineEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineEditor::~LineEditor() = default;

std::unique_ptr<LineEditor> LineEditor::open() {
  auto impl = std::make_unique<Impl>();
  impl->el = el_init("orvik-nimbra", stdin, stdout, stderr);
  impl->history = history_init();
  if (impl->el == nullptr || impl->history == nullptr) return nullptr;
  HistEvent event{};
  ::history(impl->history, &event, H_SETSIZE, 1000);
  el_set(impl->el, EL_CLIENTDATA, impl.get());
  el_set(impl->el, EL_PROMPT, prompt_of);
  el_set(impl->el, EL_EDITOR, "emacs");
  el_set(impl->el, EL_HIST, ::history, impl->history);
  el_set(impl->el, EL_GETCFN, read_char);
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(impl)));
}

LineEditor::Read LineEditor::read(const std::string& prompt) {
  impl_->prompt = prompt;
  g_interrupted = 0;
  int count = 0;
  const char* line = el_gets(impl_->el, &count);
  if (g_interrupted != 0) {
    g_interrupted = 0;
    el_reset(impl_->el);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return {Got::Interrupted, {}};
  }
  if (line == nullptr || count <= 0) return {Got::End, {}};
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return {Got::Line, std::move(text)};
}

void LineEditor::remember(const std::string& line) {
  HistEvent event{};
  ::history(impl_->history, &event, H_ENTER, line.c_str());
}

void LineEditor::interrupt() { g_interrupted = 1; }

}  // namespace nimbra
