// Transcripts of recordings: reading the service's answers and transcription
// files, and writing them as text, subtitles or one JSON document.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"

namespace nimbra {

struct Sentence {
  std::int64_t begin_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::int64_t> speaker;  // with diarization only
};

// One channel of a recording: its whole text and its timed sentences.
struct Channel {
  std::string text;
  std::vector<Sentence> sentences;
};

struct Transcript {
  std::optional<std::string> model;  // unknown when read from a task by id
  std::vector<Channel> channels;     // of every recording, in order
  // The seconds the service counted, the number as it sent it.
  std::optional<nlohmann::ordered_json> seconds;
  // The local files that went through the temporary storage.
  std::vector<std::string> uploaded = {};
};

enum class TranscriptFormat { Text, Srt, Vtt, Json };

// The transcript of a synchronous answer, whose message content is a
// string; "no transcript in answer: {answer}" without one.
[[nodiscard]] std::expected<Transcript, std::string> sync_transcript(
    const nlohmann::ordered_json& answer);

// The channels of a transcription file ("transcripts"); a channel without
// a "text" string joins its sentences' texts.
[[nodiscard]] std::expected<std::vector<Channel>, std::string> read_transcription_file(
    const nlohmann::ordered_json& file);

// True for a task answer of file transcription: "/output/result" with a
// "transcription_url", or "/output/results" items with one or with a
// "subtask_status".
[[nodiscard]] bool is_transcription_task(const nlohmann::ordered_json& answer);

// The transcription URLs of a finished task, in order. A failed subtask
// fails the whole: "task {id} SUCCEEDED, but the transcription of {file}
// failed: [{code}] {message}".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> transcription_urls(
    const nlohmann::ordered_json& answer);

// "usage": "seconds" (the quick lane, qwen3-asr-flash-filetrans) or
// "duration" (fun-asr, paraformer).
[[nodiscard]] std::optional<nlohmann::ordered_json> usage_seconds(
    const nlohmann::ordered_json& answer);

// The whole output for the format, its last line ended. `speakers` labels
// sentences with their speaker where the service gave one. Text from the
// service has its control characters escaped, except in JSON.
[[nodiscard]] std::string render_transcript(const Transcript& transcript, TranscriptFormat format,
                                            bool speakers);

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (WebVTT).
[[nodiscard]] std::string subtitle_time(std::int64_t ms, char separator);

// Fetches a transcription file's JSON (without credentials, bounded).
using FetchJson =
    std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view url)>;
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> fetch_transcription(
    std::string_view url);

// A finished transcription task: fetches each file, then prints the
// transcript in the format; `uploaded` names the local files it read.
[[nodiscard]] std::expected<void, CommandError> report_transcription(
    const nlohmann::ordered_json& answer, std::optional<std::string> model,
    std::vector<std::string> uploaded, TranscriptFormat format, bool speakers,
    const FetchJson& fetch);

}  // namespace nimbra
