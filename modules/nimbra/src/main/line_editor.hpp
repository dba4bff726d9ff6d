// Line editing for the interactive chat, on libedit (the one file that
// includes <histedit.h>): a prompt, the usual editing keys, and the input
// history of this session.
#pragma once

#include <memory>
#include <string>

namespace nimbra {

class LineEditor {
 public:
  enum class Got { Line, Interrupted, End };
  struct Read {
    Got got = Got::End;
    std::string text;  // the line without its line feed
  };

  // An editor on standard input and output; nothing when libedit cannot
  // start.
  [[nodiscard]] static std::unique_ptr<LineEditor> open();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // One line after `prompt`. Interrupted when SIGINT arrived while waiting
  // (the line typed so far is dropped); End at end of input (Ctrl-D).
  [[nodiscard]] Read read(const std::string& prompt);
  // Adds a line to the session's input history.
  void remember(const std::string& line);

  // What the SIGINT handler sets: the prompt's read returns Interrupted.
  static void interrupt();

  struct Impl;  // libedit's state (line_editor.cpp)

 private:
  explicit LineEditor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra
