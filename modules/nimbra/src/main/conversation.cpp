/*
 * Turns the history's record of a chat conversation back into request messages, and fills in the
 * chat turn being recorded. continued_conversation reads --continue or --conversation, finds the
 * conversation in the history store and passes it to continued_from. That yields the model, host,
 * system prompt and user/assistant pairs, which add_earlier_turns then splices into a new request
 * body. The note_ functions all write into the turn noted_chat_turn returns and do nothing when it
 * is null. note_chat_request stores the compact JSON content that continued_from later parses
 * back.
 */
#include "conversation.hpp"

#include "orvik/bounded_json.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"

namespace nimbra {

using Json = nlohmann::ordered_json;

std::expected<Continued, CommandError> continued_from(const history::Conversation& conversation) {
  Continued continued;
  continued.id = conversation.id;
  // Model, host and system are taken before the skip below, so a failed or cut newest turn still
  // decides them even though its messages are not sent again.
  for (const history::Row& turn : conversation.turns) {
    // The newest turn says which model, host and system prompt go on.
    continued.model = turn.model;
    continued.host = turn.host;
    continued.system = turn.system;
    if (turn.marked() || !turn.content || !turn.answer) continue;
    auto content = bounded_json::parse(*turn.content);
    if (!content)
      return std::unexpected(
          runtime_failure("the history's entry " + turn.id + " holds a message that is not JSON"));
    // The content goes back as parsed JSON rather than as a string, so a stored array of parts is
    // sent as an array again.
    continued.messages.push_back(Json{{"role", "user"}, {"content", std::move(*content)}});
    continued.messages.push_back(Json{{"role", "assistant"}, {"content", *turn.answer}});
  }
  return continued;
}

std::expected<std::optional<Continued>, CommandError> continued_conversation(Args args) {
  const bool latest = has_switch(args, "--continue");
  const bool named = has_switch(args, "--conversation");
  if (!latest && !named) return std::optional<Continued>{};
  if (latest && named) return std::unexpected(usage("use either --continue or --conversation ID"));
  const std::string flag = latest ? "--continue" : "--conversation";
  // The id is read under --continue too; the error lambda below dereferences it only for
  // --conversation, where the check just after has made sure it is there.
  const auto id = flag_value(args, "--conversation");
  if (named && !id) return std::unexpected(usage("--conversation needs a conversation id"));
  auto store = read_history(flag);
  if (!store) return std::unexpected(store.error());
  const auto missing = [&] {
    return runtime_failure(latest ? "no conversation in the history to continue"
                                  : "no conversation " + text::quoted_literal(*id) +
                                        " in the history");
  };
  // A store that is not there reads as having no such conversation.
  if (!*store) return std::unexpected(missing());
  std::expected<std::optional<history::Conversation>, std::string> found;
  if (latest) {
    found = (*store)->latest_conversation();
  } else {
    const auto what = (*store)->find(*id);
    if (!what) return std::unexpected(runtime_failure(what.error()));
    if (what->ambiguous)
      return std::unexpected(usage(text::quoted_literal(*id) +
                                   " begins more than one id in the history — give more of it"));
    // An id that matched a turn rather than a conversation continues that turn's conversation; a
    // turn outside any conversation leaves found holding an empty optional, reported as missing.
    if (what->conversation) {
      found = what->conversation;
    } else if (what->entry && what->entry->conversation) {
      found = (*store)->conversation(*what->entry->conversation);
    }
  }
  if (!found) return std::unexpected(runtime_failure(found.error()));
  // A conversation with no turns is reported like one that was not found.
  if (!*found || (*found)->turns.empty()) return std::unexpected(missing());
  auto continued = continued_from(**found);
  if (!continued) return std::unexpected(continued.error());
  return std::optional<Continued>{std::move(*continued)};
}

// Example: a body with [system, user "hi"] and earlier messages [user "a", assistant "b"] becomes
// [system, user "a", assistant "b", user "hi"]. Everything before the last message stays in front,
// so a system prompt stays first. No earlier messages, or no non-empty messages array, leaves the
// body as it was.
void add_earlier_turns(Json& body, const Json& messages) {
  Json& all = body["messages"];
  if (messages.empty() || !all.is_array() || all.empty()) return;
  Json joined = Json::array();
  for (std::size_t i = 0; i + 1 < all.size(); ++i) joined.push_back(std::move(all[i]));
  for (const Json& message : messages) joined.push_back(message);
  joined.push_back(std::move(all.back()));
  all = std::move(joined);
}

void note_chat_request(const Json& body, const std::optional<Continued>& earlier,
                       const std::optional<std::string>& system) {
  history::ChatTurn* turn = noted_chat_turn();
  if (turn == nullptr) return;
  if (earlier) turn->conversation = earlier->id;
  turn->system = system;
  // The last message is the new prompt; its content, or null when it has none, is stored compactly
  // so continued_from can parse it back.
  const Json* content = json_pointer::at(body, "/messages");
  if (content != nullptr && content->is_array() && !content->empty())
    turn->content = compact_json(content->back().value("content", Json()));
}

void note_chat_text(std::string_view text) {
  history::ChatTurn* turn = noted_chat_turn();
  // A piece that does not fit in the room left under the limit is dropped whole, not cut; a later,
  // smaller piece may still be appended.
  if (turn == nullptr || text.size() > wire::MAX_COLLECTED_TEXT - turn->answer.size()) return;
  turn->answer += text;
}

void note_chat_reasoning(std::string_view text) {
  history::ChatTurn* turn = noted_chat_turn();
  if (turn == nullptr || text.size() > wire::MAX_COLLECTED_TEXT - turn->reasoning.size()) return;
  turn->reasoning += text;
}

void note_chat_done(const wire::StreamDone& done) {
  history::ChatTurn* turn = noted_chat_turn();
  if (turn == nullptr) return;
  turn->finish_reason = done.finish_reason;
  // Usage comes only with the finished stream, so it is noted as an answer fragment holding just
  // that field.
  if (done.usage) note_answer(Json{{"usage", *done.usage}});
}

void note_chat_answer(const Json& answer) {
  history::ChatTurn* turn = noted_chat_turn();
  if (turn == nullptr) return;
  // The whole answer is noted first. Its id is then noted as request_id, and its text, reasoning
  // and finish reason replace whatever the turn held.
  note_answer(answer);
  if (const std::string* id = json_pointer::string_at(answer, "/id"))
    note_answer(Json{{"request_id", *id}});
  if (const std::string* text = json_pointer::string_at(answer, "/choices/0/message/content"))
    turn->answer = *text;
  if (const std::string* reasoning =
          json_pointer::string_at(answer, "/choices/0/message/reasoning_content"))
    turn->reasoning = *reasoning;
  if (const std::string* reason = json_pointer::string_at(answer, "/choices/0/finish_reason"))
    turn->finish_reason = *reason;
}

}  // namespace nimbra
