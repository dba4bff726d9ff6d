/*
 * Runs the interactive chat. chat_loop sets the locale, opens the line editor and installs the
 * Ctrl-C handler, then reads prompts until end of input or /exit. A line starting with "/" goes to
 * Loop::command, which changes the model, the system prompt or the conversation. Any other line
 * goes to Loop::turn, which sends a streamed request with the earlier turns, prints the answer as
 * it arrives and records the turn. Loop keeps the settings, the recorded conversation id and the
 * messages of finished turns. The signal handler and the streaming callback share the stop flag of
 * wire.
 */
#include "chat_loop.hpp"

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>

#include "chat_body.hpp"
#include "line_editor.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The time limit, in seconds, that chat_stream gets for each turn.
constexpr long TURN_TIMEOUT_S = 300;
constexpr std::string_view PROMPT = "chat> ";
constexpr std::string_view MORE_PROMPT = "...> ";
constexpr std::string_view HELP =
    "/exit (or Ctrl-D) ends, /new starts a new conversation, /model ID switches model,\n"
    "/system TEXT sets the system prompt (/system alone removes it), /help shows this.\n"
    "A line ending in \\ goes on on the next line; Ctrl-C stops an answer.";

// Ctrl-C: stops the answer that streams, or drops the line at the prompt.
void on_interrupt(int) {
  wire::request_stop();
  LineEditor::interrupt();
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns at once
  sigaction(SIGINT, &action, nullptr);
}

void error_line(const std::string& text) {
  // Standard output is flushed first, so the error shows after any answer text already written
  // rather than in the middle of it.
  flush_out();
  const std::string line = "orvik-nimbra: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One prompt, with the lines a trailing backslash joins to it.
LineEditor::Read read_prompt_lines(LineEditor& editor) {
  LineEditor::Read read = editor.read(std::string(PROMPT));
  while (read.got == LineEditor::Got::Line && read.text.ends_with('\\')) {
    // The trailing backslash becomes a line feed, so "a\" followed by "b" joins into "a\nb".
    read.text.back() = '\n';
    LineEditor::Read more = editor.read(std::string(MORE_PROMPT));
    // An end of input or a Ctrl-C on a continuation line drops the lines gathered so far, and that
    // result is returned instead.
    if (more.got != LineEditor::Got::Line) return more;
    read.text += more.text;
  }
  return read;
}

class Loop {
 public:
  explicit Loop(LoopStart start) : s_(std::move(start)) {
    // A continued conversation brings its id and earlier messages, so even the first turn sends
    // them.
    if (s_.earlier) {
      conversation_ = s_.earlier->id;
      messages_ = s_.earlier->messages;
    }
  }

  // Handles a line beginning with "/"; false for /exit.
  bool command(const std::string& line) {
    // The command word is everything before the first space. The rest is the trimmed remainder,
    // which is empty for a bare word such as "/system".
    const std::string word = line.substr(0, line.find(' '));
    const std::string rest =
        line.size() > word.size() ? std::string(text::trim(line.substr(word.size()))) : "";
    if (word == "/exit") return false;
    if (word == "/new") {
      // Without an id, the next recorded turn starts a new conversation rather than joining the
      // old one.
      conversation_.reset();
      messages_ = Json::array();
      out_line("new conversation");
    } else if (word == "/model") {
      // The new model must be a chat model the catalog knows. If it is not, the catalog's error is
      // shown and the current model stays.
      if (const auto row = catalog::find_row(rest, catalog::ModelKind::Chat); !row) {
        error_line(row.error());
      } else {
        s_.model = rest;
        out_line("model " + rest);
      }
    } else if (word == "/system") {
      s_.system = rest.empty() ? std::nullopt : std::optional(rest);
      out_line(rest.empty() ? "no system prompt" : "system prompt set");
    } else if (word == "/help") {
      out_line(HELP);
    } else {
      error_line("unknown command " + text::quoted_literal(word) + " — /help lists them");
    }
    flush_out();
    return true;
  }

  void turn(const std::string& prompt) {
    // The body always streams; add_earlier_turns then puts the kept messages into it.
    Json body = chat_body(s_.model, prompt, s_.system, s_.max_tokens, s_.effort, s_.no_think, true);
    add_earlier_turns(body, messages_);
    history::Entry entry;
    entry.started_ms = now_ms();
    entry.command = "chat";
    entry.model = s_.model;
    entry.host = s_.credential.host->name;
    entry.key_source = s_.credential.source;
    entry.prompt = prompt;
    history::ChatTurn& chat = entry.chat.emplace();
    chat.conversation = conversation_;
    chat.system = s_.system;
    chat.content = compact_json(Json(prompt));

    // Clears any stop left over, so only a Ctrl-C during this turn cuts it.
    wire::clear_stop();
    // A watch makes libcurl report progress, where a Ctrl-C is noticed.
    wire::WatchTransfers watch([](const wire::Progress&) {});
    const auto done =
        wire::chat_stream(*s_.credential.host, s_.credential.key, s_.credential.source, body,
                          TURN_TIMEOUT_S, [&](std::string_view delta) {
                            if (wire::stop_requested()) return false;
                            // Returning false ends the stream, either on a Ctrl-C or when the
                            // delta would push the answer past MAX_COLLECTED_TEXT. The check is
                            // written as a subtraction because the answer never exceeds the cap.
                            if (delta.size() > wire::MAX_COLLECTED_TEXT - chat.answer.size())
                              return false;
                            chat.answer += delta;
                            out(delta);
                            flush_out();
                            return true;
                          });
    watch.stop();
    // The flag is read before it is cleared. A cut answer is still recorded, but it is not added
    // to messages_.
    chat.cut = wire::stop_requested();
    wire::clear_stop();
    out("\n");
    flush_out();
    if (done) {
      chat.finish_reason = done->finish_reason;
      if (done->usage) entry.usage = *done->usage;
    } else if (!chat.cut) {
      entry.exit_status = 1;
      entry.message = done.error();
      error_line(done.error());
    }
    // Only a turn that completed without a cut becomes context for later turns.
    if (done && !chat.cut) {
      messages_.push_back(Json{{"role", "user"}, {"content", prompt}});
      messages_.push_back(Json{{"role", "assistant"}, {"content", chat.answer}});
    }
    entry.duration_ms = now_ms() - entry.started_ms;
    std::optional<std::string> recorded_in;
    if (const auto warning = record_now(entry, &recorded_in)) print_history_warning(*warning);
    // When the record names the conversation it was stored in, later turns join that conversation.
    if (recorded_in) conversation_ = recorded_in;
  }

 private:
  LoopStart s_;
  std::optional<std::string> conversation_;
  Json messages_ = Json::array();
};

}  // namespace

bool interactive_terminals() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

CommandResult chat_loop(LoopStart start) {
  // Each turn is recorded as it ends, not the run as a whole.
  drop_record();
  // The character encoding comes from the environment, for the line editor's use.
  std::setlocale(LC_CTYPE, "");
  auto editor = LineEditor::open();
  if (!editor) return std::unexpected(runtime_failure("cannot start line editing"));
  catch_interrupts();
  out_line("chat with " + start.model + " — /help lists the commands, Ctrl-D ends");
  flush_out();
  Loop loop(std::move(start));
  for (;;) {
    const LineEditor::Read read = read_prompt_lines(*editor);
    if (read.got == LineEditor::Got::End) {
      out("\n");
      return {};
    }
    // Ctrl-C at the prompt and blank lines are skipped without being remembered.
    if (read.got == LineEditor::Got::Interrupted || text::trim(read.text).empty()) continue;
    editor->remember(read.text);
    if (read.text.starts_with('/')) {
      // Loop::command returns false only for /exit, which ends the loop with success.
      if (!loop.command(read.text)) return {};
      continue;
    }
    loop.turn(read.text);
  }
}

}  // namespace nimbra
