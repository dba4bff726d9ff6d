// Chat conversations kept in the history: which one a chat continues, the
// earlier turns it sends again, and what a turn records.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "command_error.hpp"
#include "nimbra/history.hpp"
#include "nimbra/wire.hpp"

namespace nimbra {

// A conversation to continue, as its newest turn left it.
struct Continued {
  std::string id;
  std::string model;
  std::string host;
  std::optional<std::string> system;
  // The turns sent again, user and assistant messages in order: failed and
  // cut turns are left out.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
};

// The conversation --continue (the one with the newest turn) or
// --conversation ID (a unique prefix of a conversation's id, or of one of
// its turns' ids) names; nothing without either. Errors: "no conversation
// {id} in the history" (runtime), history off, an ambiguous id, both
// flags at once (usage).
[[nodiscard]] std::expected<std::optional<Continued>, CommandError> continued_conversation(
    Args args);

// The turns of a conversation as messages; a stored content that cannot be
// read back is an error naming its entry.
[[nodiscard]] std::expected<Continued, CommandError> continued_from(
    const history::Conversation& conversation);

// Puts the earlier messages before the body's last message (the new prompt).
void add_earlier_turns(nlohmann::ordered_json& body, const nlohmann::ordered_json& messages);

// Notes the turn about to be sent: its conversation, system prompt and the
// content of its last message exactly as sent.
void note_chat_request(const nlohmann::ordered_json& body, const std::optional<Continued>& earlier,
                       const std::optional<std::string>& system);
// Appends answer text as it arrives (as much as an answer may hold).
void note_chat_text(std::string_view text);
// Appends reasoning text as it arrives (within the same limit).
void note_chat_reasoning(std::string_view text);
// The finish reason and usage of a finished stream.
void note_chat_done(const wire::StreamDone& done);
// The text, finish reason, usage and id of a whole (non-streamed) answer.
void note_chat_answer(const nlohmann::ordered_json& answer);

}  // namespace nimbra
