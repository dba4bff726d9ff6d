/*
 * Turns the service's transcription answers into a Transcript and prints it. sync_transcript reads
 * a quick-lane answer into one channel. For a finished file task, report_transcription gets the
 * URLs from transcription_urls, fetches each one through the FetchJson it is given
 * (fetch_transcription in normal use), parses each file with read_transcription_file and appends
 * its channels in order. render_transcript then writes text, SRT, WebVTT or one JSON document; the
 * text and subtitle forms escape server text through shown, while the JSON form keeps it as sent.
 */
#include "transcript.hpp"

#include <algorithm>
#include <cstdio>

#include "nimbra/wire.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The limit for downloading one transcription file, separate from the submit timeout.
constexpr long TRANSCRIPTION_TIMEOUT_S = 120;

// Server text bound for text or subtitle output passes through here so its control characters are
// escaped.
std::string shown(std::string_view server_text) { return text::escape_controls(server_text); }

// A missing member or one of another type gives the fallback, so a wrongly typed field counts as
// absent instead of failing.
std::string string_member(const Json& object, std::string_view name, std::string_view fallback) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Floats are truncated toward zero, so 1234.9 becomes 1234; strings and other types count as
// absent.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

Sentence read_sentence(const Json& item) {
  Sentence sentence;
  // A missing or negative begin time becomes 0, and end never precedes begin: begin 500 with end
  // 200 gives end 500, and a missing end equals begin.
  sentence.begin_ms = std::max<std::int64_t>(0, integer_member(item, "begin_time").value_or(0));
  sentence.end_ms =
      std::max(sentence.begin_ms, integer_member(item, "end_time").value_or(sentence.begin_ms));
  sentence.text = string_member(item, "text", "");
  sentence.speaker = integer_member(item, "speaker_id");
  return sentence;
}

// Precondition: the sentence has a speaker; it is dereferenced without a check.
std::string speaker_label(const Sentence& sentence) {
  return "Speaker " + std::to_string(*sentence.speaker);
}

// The channel's text, or its turns "Speaker N: …" one per line when the
// sentences say who speaks.
std::string channel_text(const Channel& channel, bool speakers) {
  // Labels are used only when --speakers is set and at least one sentence has a speaker; otherwise
  // the channel's whole text is printed instead of its sentences.
  const bool labelled = speakers && std::ranges::any_of(channel.sentences, [](const Sentence& s) {
                          return s.speaker.has_value();
                        });
  if (!labelled) return shown(channel.text);
  std::string out;
  std::optional<std::int64_t> current;
  bool first = true;
  for (const Sentence& sentence : channel.sentences) {
    // A new line starts whenever the speaker changes, so speakers 0, 0, 1 give "Speaker 0: a b"
    // then "Speaker 1: c"; a sentence without a speaker starts an unlabelled line.
    if (first || sentence.speaker != current) {
      if (!first) out += '\n';
      out += sentence.speaker ? speaker_label(sentence) + ": " : std::string();
      current = sentence.speaker;
    } else {
      out += ' ';
    }
    out += shown(sentence.text);
    first = false;
  }
  return out;
}

// Each channel ends with a line feed, and channels are separated by a blank line.
std::string text_output(const Transcript& transcript, bool speakers) {
  std::string out;
  for (std::size_t i = 0; i < transcript.channels.size(); ++i) {
    if (i > 0) out += '\n';
    out += channel_text(transcript.channels[i], speakers);
    out += '\n';
  }
  return out;
}

// Every sentence of every channel, by begin time (stable: a channel's own
// order stays).
std::vector<const Sentence*> timed_sentences(const Transcript& transcript) {
  std::vector<const Sentence*> all;
  for (const Channel& channel : transcript.channels)
    for (const Sentence& sentence : channel.sentences) all.push_back(&sentence);
  // Pointers are sorted so the transcript stays untouched; they stay valid only while the
  // transcript lives, which covers the whole render.
  std::ranges::stable_sort(all, {}, &Sentence::begin_ms);
  return all;
}

std::string subtitles(const Transcript& transcript, bool vtt, bool speakers) {
  // SRT cues are numbered from 1 and use a comma before the milliseconds; WebVTT opens with its
  // header, has no cue numbers and uses a dot.
  std::string out = vtt ? "WEBVTT\n\n" : "";
  const char separator = vtt ? '.' : ',';
  std::size_t number = 0;
  for (const Sentence* sentence : timed_sentences(transcript)) {
    if (!vtt) out += std::to_string(++number) + "\n";
    out += subtitle_time(sentence->begin_ms, separator) + " --> " +
           subtitle_time(sentence->end_ms, separator) + "\n";
    // A line feed inside a cue's text would end the cue.
    std::string line = shown(sentence->text);
    // WebVTT marks the speaker with a voice tag, SRT with a "Speaker N: " prefix; a sentence
    // without a speaker stays unlabelled in both.
    if (speakers && sentence->speaker)
      line = vtt ? "<v " + speaker_label(*sentence) + ">" + line
                 : speaker_label(*sentence) + ": " + line;
    out += line + "\n\n";
  }
  return out;
}

// Raw server text is kept here because the JSON writer does the escaping. Channel texts join with
// a blank line, times become seconds (1500 ms gives 1.5), and a missing model, speaker or usage is
// written as null.
Json json_output(const Transcript& transcript) {
  Json document = Json::object();
  document["model"] = transcript.model ? Json(*transcript.model) : Json(nullptr);
  std::string whole;
  for (const Channel& channel : transcript.channels) {
    if (!whole.empty()) whole += "\n\n";
    whole += channel.text;
  }
  document["text"] = whole;
  Json sentences = Json::array();
  for (const Sentence* sentence : timed_sentences(transcript)) {
    Json item = Json::object();
    item["begin"] = static_cast<double>(sentence->begin_ms) / 1000.0;
    item["end"] = static_cast<double>(sentence->end_ms) / 1000.0;
    item["text"] = sentence->text;
    item["speaker"] = sentence->speaker ? Json(*sentence->speaker) : Json(nullptr);
    sentences.push_back(std::move(item));
  }
  document["sentences"] = std::move(sentences);
  document["usage"] = transcript.seconds ? Json{{"seconds", *transcript.seconds}} : Json(nullptr);
  document["uploaded"] = transcript.uploaded;
  return document;
}

}  // namespace

// Only the first choice's content string is read; the result has a single channel and no timed
// sentences.
std::expected<Transcript, std::string> sync_transcript(const Json& answer) {
  const std::string* content = json_pointer::string_at(answer, "/choices/0/message/content");
  if (content == nullptr)
    return std::unexpected("no transcript in answer: " + shown(compact_json(answer)));
  Transcript transcript;
  transcript.channels.push_back(Channel{*content, {}});
  transcript.seconds = usage_seconds(answer);
  return transcript;
}

std::expected<std::vector<Channel>, std::string> read_transcription_file(const Json& file) {
  const Json* transcripts = json_pointer::at(file, "/transcripts");
  if (transcripts == nullptr || !transcripts->is_array())
    return std::unexpected("no transcripts in transcription: " + shown(compact_json(file)));
  std::vector<Channel> channels;
  for (const Json& item : *transcripts) {
    // Items and sentences that are not objects are skipped without failing the file.
    if (!item.is_object()) continue;
    Channel channel;
    if (const auto sentences = item.find("sentences");
        sentences != item.end() && sentences->is_array())
      for (const Json& sentence : *sentences)
        if (sentence.is_object()) channel.sentences.push_back(read_sentence(sentence));
    // A whole-text string wins; without one, the sentences' texts are joined with single spaces,
    // and an empty list gives an empty text.
    if (const auto whole = item.find("text"); whole != item.end() && whole->is_string()) {
      channel.text = whole->get<std::string>();
    } else {
      for (const Sentence& sentence : channel.sentences) {
        if (!channel.text.empty()) channel.text += ' ';
        channel.text += sentence.text;
      }
    }
    channels.push_back(std::move(channel));
  }
  return channels;
}

bool is_transcription_task(const Json& answer) {
  // Only the answer's shape is checked here, not whether the task succeeded.
  if (json_pointer::at(answer, "/output/result/transcription_url") != nullptr) return true;
  const Json* results = json_pointer::at(answer, "/output/results");
  if (results == nullptr || !results->is_array()) return false;
  return std::ranges::any_of(*results, [](const Json& item) {
    return item.is_object() &&
           (item.contains("transcription_url") || item.contains("subtask_status"));
  });
}

// The single result and the results array are both collected, single first, so an answer carrying
// both yields both.
std::expected<std::vector<std::string>, std::string> transcription_urls(const Json& answer) {
  std::vector<const Json*> items;
  if (const Json* one = json_pointer::at(answer, "/output/result"); one && one->is_object())
    items.push_back(one);
  if (const Json* many = json_pointer::at(answer, "/output/results"); many && many->is_array())
    for (const Json& item : *many)
      if (item.is_object()) items.push_back(&item);
  std::vector<std::string> urls;
  for (const Json* item : items) {
    const std::string url = string_member(*item, "transcription_url", "");
    // A missing subtask_status counts as success, but a missing or empty URL fails; the first
    // failing item aborts the whole list, and a missing task status is shown as SUCCEEDED.
    if (string_member(*item, "subtask_status", "SUCCEEDED") != "SUCCEEDED" || url.empty()) {
      const std::string* id = json_pointer::string_at(answer, "/output/task_id");
      const std::string* status = json_pointer::string_at(answer, "/output/task_status");
      return std::unexpected("task " + shown(id ? *id : "?") + " " +
                             shown(status ? *status : "SUCCEEDED") + ", but the transcription of " +
                             shown(string_member(*item, "file_url", "a file")) + " failed: [" +
                             shown(string_member(*item, "code", "")) + "] " +
                             shown(string_member(*item, "message", "(no message)")));
    }
    urls.push_back(url);
  }
  if (urls.empty()) return std::unexpected(std::string("the task returned no transcription"));
  return urls;
}

std::optional<Json> usage_seconds(const Json& answer) {
  // "seconds" is tried before "duration"; the value is kept as the JSON number that was sent,
  // integer or float.
  for (const char* pointer : {"/usage/seconds", "/usage/duration"})
    if (const Json* value = json_pointer::at(answer, pointer); value && value->is_number())
      return *value;
  return std::nullopt;
}

std::string subtitle_time(std::int64_t ms, char separator) {
  // Negative times are clamped to 0. Example: 3723045 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 %
  // 60 = 3 seconds and 45 ms, so "01:02:03,045"; hours past 99 simply widen the field.
  ms = std::max<std::int64_t>(ms, 0);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld",
                static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return text;
}

std::string render_transcript(const Transcript& transcript, TranscriptFormat format,
                              bool speakers) {
  switch (format) {
    case TranscriptFormat::Text:
      return text_output(transcript, speakers);
    case TranscriptFormat::Srt:
      return subtitles(transcript, false, speakers);
    case TranscriptFormat::Vtt:
      return subtitles(transcript, true, speakers);
    case TranscriptFormat::Json:
      return compact_json(json_output(transcript)) + "\n";
  }
  // Reached only for a value outside the four enumerators.
  return {};
}

std::expected<Json, std::string> fetch_transcription(std::string_view url) {
  std::string body;
  bool oversized = false;
  const auto fetched = wire::download(url, TRANSCRIPTION_TIMEOUT_S, [&](std::string_view bytes) {
    // Subtracting from MAX_ANSWER rather than adding to body.size() cannot overflow, because body
    // never grows past MAX_ANSWER; returning false stops the download.
    if (bytes.size() > wire::MAX_ANSWER - body.size()) {
      oversized = true;
      return false;
    }
    body.append(bytes);
    return true;
  });
  // oversized is checked first so the size error is reported instead of whatever the stopped
  // download returns.
  if (oversized) return std::unexpected(wire::too_large("transcription"));
  if (!fetched) return std::unexpected(fetched.error());
  auto parsed = bounded_json::parse<Json>(body);
  if (parsed) return std::move(*parsed);
  // The depth and value-count limits each get their own message; only a syntax error falls through
  // to show the parser's reason.
  switch (parsed.error().fault) {
    case bounded_json::Fault::Depth:
      return std::unexpected("transcription is nested deeper than " +
                             std::to_string(bounded_json::MAX_DEPTH) + " levels");
    case bounded_json::Fault::Values:
      return std::unexpected("transcription holds more than " +
                             std::to_string(bounded_json::MAX_VALUES) + " JSON values");
    case bounded_json::Fault::Syntax:
      break;
  }
  return std::unexpected("transcription was not JSON: " +
                         shown(text::utf8_lossy(parsed.error().reason)));
}

std::expected<void, CommandError> report_transcription(const Json& answer,
                                                       std::optional<std::string> model,
                                                       std::vector<std::string> uploaded,
                                                       TranscriptFormat format, bool speakers,
                                                       const FetchJson& fetch) {
  // URLs are checked before any fetch, so a failed subtask stops early; any fetch or parse failure
  // aborts, and nothing is printed until every file has been read.
  const auto urls = transcription_urls(answer);
  if (!urls) return std::unexpected(runtime_failure(urls.error()));
  Transcript transcript;
  transcript.model = std::move(model);
  transcript.seconds = usage_seconds(answer);
  transcript.uploaded = std::move(uploaded);
  for (const std::string& url : *urls) {
    const auto file = fetch(url);
    if (!file) return std::unexpected(runtime_failure(file.error()));
    auto channels = read_transcription_file(*file);
    if (!channels) return std::unexpected(runtime_failure(channels.error()));
    for (Channel& channel : *channels) transcript.channels.push_back(std::move(channel));
  }
  out(render_transcript(transcript, format, speakers));
  return {};
}

}  // namespace nimbra
