// Transcripts: reading transcription files and task answers, and the text
// and subtitle forms.
#include "transcript.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbra {
namespace {

using Json = nlohmann::ordered_json;

// Each channel becomes one paragraph, paragraphs are separated by a blank line, and the text ends
// in one line feed. A channel with no text but with sentences joins their texts with spaces. SRT
// gives one numbered cue per sentence, using its begin and end times in milliseconds. The list
// entry that is not an object is skipped.
TEST(Transcript, ChannelsAreParagraphsAndTextlessChannelsJoinTheirSentences) {
  const Json file =
      Json::parse(R"({"transcripts":[{"channel_id":0,"text":"Left side."},)"
                  R"({"channel_id":1,"sentences":[{"begin_time":0,"end_time":900,"text":"Right"},)"
                  R"({"begin_time":1000,"end_time":2000,"text":"side."}]},"not an object"]})");
  const auto channels = read_transcription_file(file);
  ASSERT_TRUE(channels.has_value()) << channels.error();
  const Transcript transcript{std::nullopt, *channels, std::nullopt};
  EXPECT_EQ(render_transcript(transcript, TranscriptFormat::Text, false),
            "Left side.\n\nRight side.\n");
  EXPECT_EQ(
      render_transcript(transcript, TranscriptFormat::Srt, false),
      "1\n00:00:00,000 --> 00:00:00,900\nRight\n\n2\n00:00:01,000 --> 00:00:02,000\nside.\n\n");
  // A transcripts member that is not an array is an error, and the message quotes the whole file.
  EXPECT_EQ(read_transcription_file(Json::parse(R"({"transcripts":{}})")).error(),
            R"(no transcripts in transcription: {"transcripts":{}})");
}

// Negative times clamp to zero, and the caller picks the separator before the milliseconds. Hours
// are not capped at two digits: 360,000,000 ms is 100 hours.
TEST(Transcript, SubtitleTimes) {
  const struct {
    std::int64_t ms;
    char separator;
    const char* want;
  } cases[] = {{0, ',', "00:00:00,000"},
               {-5, ',', "00:00:00,000"},
               {59'999, '.', "00:00:59.999"},
               {3'723'456, ',', "01:02:03,456"},
               {360'000'000, '.', "100:00:00.000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(subtitle_time(c.ms, c.separator), c.want);
  }
}

// A task counts as a transcription when its output has a result with transcription_url, or a
// results entry with subtask_status, even a failed one. A results entry with only a url, or a
// video url, does not count.
TEST(Transcript, TranscriptionTasksAreKnownByTheirResults) {
  const struct {
    const char* answer;
    bool want;
  } cases[] = {
      {R"({"output":{"result":{"transcription_url":"u"}}})", true},
      {R"({"output":{"results":[{"subtask_status":"FAILED"}]}})", true},
      {R"({"output":{"results":[{"url":"u"}]}})", false},
      {R"({"output":{"video_url":"u"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(is_transcription_task(Json::parse(c.answer)), c.want);
  }
}

}  // namespace
}  // namespace nimbra
