// The transcribe command against the fake server: the quick lane with an
// inlined recording, the file lane in both of its shapes, a subtask that
// failed inside a succeeded task, subtitles with speakers, the JSON
// document, and a task submitted now and read later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/bytes.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* CHAT_PATH = "/compatible-mode/v1/chat/completions";
constexpr const char* ASR_PATH = "/api/v1/services/audio/asr/transcription";
constexpr const char* TASK_PATH = "/api/v1/tasks/asr-1";

// The diarization example of the vendor's transcription file: two
// speakers, times in milliseconds.
constexpr const char* DIARIZED = R"({"file_url":"https://example.com/talk.mp3",)"
                                 R"("properties":{"audio_format":"mp3"},"transcripts":[)"
                                 R"({"channel_id":0,"text":"Hello there. Hi! How are you?",)"
                                 R"("sentences":[)"
                                 R"({"begin_time":760,"end_time":3240,"text":"Hello there.",)"
                                 R"("sentence_id":1,"speaker_id":0},)"
                                 R"({"begin_time":3300,"end_time":4100,"text":"Hi!",)"
                                 R"("sentence_id":2,"speaker_id":1},)"
                                 R"({"begin_time":4100,"end_time":3723456,"text":"How are you?",)"
                                 R"("sentence_id":3,"speaker_id":1}]}]})";

// A fresh fake server and sandbox per test; SetUp points the program at the server and gives it
// the key that the quick-lane test then sees as a bearer token.
class Transcribe : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-asr-test-key";
  }
  [[nodiscard]] std::string url(const std::string& path) const { return server.base_url() + path; }

  // A file task that is finished at the first look, whose transcription
  // file is `file`.
  void script_task(const std::string& output_results, const std::string& file,
                   const std::string& usage = R"({"duration":9})") {
    // output_results is spliced into the task's output as bare members, e.g. a "results" array or
    // a "result" object; the first poll already answers SUCCEEDED, so /r/transcription.json is
    // fetched without waiting.
    server.on("POST", ASR_PATH,
              Reply::json(200, R"({"output":{"task_id":"asr-1","task_status":"PENDING"},)"
                               R"("request_id":"rq-1"})"));
    server.on("GET", TASK_PATH,
              Reply::json(200, R"({"output":{"task_id":"asr-1","task_status":"SUCCEEDED",)" +
                                   output_results + R"(},"usage":)" + usage + "}"));
    server.on("GET", "/r/transcription.json", Reply::json(200, file));
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(Transcribe, ShortRecordingGoesInlineToTheQuickLane) {
  // 3000 bytes is well under the inline cap, so the recording travels in the chat request itself;
  // the capitalised .MP3 still maps to audio/mpeg.
  const std::string audio = test_bytes::random_bytes(3000, 7);
  const auto path = sb.write("memo.MP3", audio);
  // The text holds an ESC sequence, and the annotations appear in neither output.
  server.on("POST", CHAT_PATH,
            Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":)"
                             R"("Buy milk.\u001b[2J","annotations":[{"type":"audio_info",)"
                             R"("language":"en","emotion":"neutral"}]}}],"usage":{"seconds":3}})"));
  const Result text = sb.run({"transcribe", path.string(), "--language", "en"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "Buy milk.\\u{1b}[2J\n");
  const Result json = sb.run({"transcribe", "--json", path.string()});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({"model":"qwen3-asr-flash","text":"Buy milk.\u001b[2J","sentences":[],)"
                      R"("usage":{"seconds":3},"uploaded":[]})"
                      "\n");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-asr-test-key");
  // The quick lane answers at once, so no async header.
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), std::nullopt);
  const std::string data = "data:audio/mpeg;base64," + test_bytes::base64(audio);
  // The recording goes as a Base64 data URL, with --language passed as asr_options.language and
  // enable_itn false.
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3-asr-flash","messages":[{"role":"user","content":[{"type":)"
            R"("input_audio","input_audio":{"data":")" +
                data +
                R"("}}]}],"stream":false,"asr_options":{"language":"en","enable_itn":false}})");
  // The second run gave no --language, and its body has no language member at all.
  EXPECT_EQ(requests[1].body.find("\"language\""), std::string::npos);
}

// The two documented task shapes: file_urls in, results[] out (fun-asr,
// paraformer-v2), and file_url in, result out (qwen3-asr-flash-filetrans).
TEST_F(Transcribe, UrlsBecomeFileTasksInEitherShape) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string results;
    std::string usage;
    std::string body;
  };
  const std::string file_url = "https://example.com/talk.mp3";
  const std::string transcription = url("/r/transcription.json");
  // fun-asr, the default, sends file_urls with language_hints and gets results[] with
  // usage.duration; qwen3-asr-flash-filetrans sends one file_url with channel_id [0], language and
  // enable_itn, and gets a single result with usage.seconds.
  const std::vector<Case> cases = {
      {"fun-asr by default",
       {"--language", "en"},
       R"("results":[{"file_url":")" + file_url + R"(","transcription_url":")" + transcription +
           R"(","subtask_status":"SUCCEEDED"}])",
       R"({"duration":9})",
       R"({"model":"fun-asr","input":{"file_urls":[")" + file_url +
           R"("]},"parameters":{"language_hints":["en"]}})"},
      {"qwen3-asr-flash-filetrans",
       {"--model", "qwen3-asr-flash-filetrans", "--language", "en"},
       R"("result":{"file_url":")" + file_url + R"(","transcription_url":")" + transcription +
           R"("})",
       R"({"seconds":9})",
       R"({"model":"qwen3-asr-flash-filetrans","input":{"file_url":")" + file_url +
           R"("},"parameters":{"channel_id":[0],"language":"en","enable_itn":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-scripted per case, with the requests counted before it, so the indexes below are this
    // run's: submit, poll, fetch.
    script_task(c.results, DIARIZED, c.usage);
    const std::size_t before = server.requests().size();
    std::vector<std::string> args = {"transcribe", file_url};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Hello there. Hi! How are you?\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before].body, c.body);
    EXPECT_EQ(requests[before].header("X-DashScope-Async"), "enable");
    EXPECT_EQ(requests[before].header("X-DashScope-OssResourceResolve"), std::nullopt);
    EXPECT_EQ(requests[before + 1].target, TASK_PATH);
    // The transcription file is a result: fetched without the key.
    EXPECT_EQ(requests[before + 2].target, "/r/transcription.json");
    EXPECT_EQ(requests[before + 2].header("Authorization"), std::nullopt);
  }
}

TEST_F(Transcribe, SubtitlesAndJsonFromTheSentences) {
  script_task(R"("results":[{"file_url":"f","transcription_url":")" + url("/r/transcription.json") +
                  R"(","subtask_status":"SUCCEEDED"}])",
              DIARIZED);
  // --speakers turns diarization on in the submission, as the body check below shows.
  const Result srt = sb.run({"transcribe", "https://example.com/talk.mp3", "--speakers", "--srt"});
  EXPECT_EQ(srt.status, 0);
  EXPECT_EQ(srt.err, "");
  // Times come from milliseconds: 3723456 ms is 3600000 + 120000 + 3456, so 01:02:03,456; SRT
  // numbers its cues from 1 and puts a comma before the milliseconds.
  EXPECT_EQ(srt.out,
            "1\n00:00:00,760 --> 00:00:03,240\nSpeaker 0: Hello there.\n\n"
            "2\n00:00:03,300 --> 00:00:04,100\nSpeaker 1: Hi!\n\n"
            "3\n00:00:04,100 --> 01:02:03,456\nSpeaker 1: How are you?\n\n");
  EXPECT_EQ(server.requests().front().body,
            R"({"model":"fun-asr","input":{"file_urls":["https://example.com/talk.mp3"]},)"
            R"("parameters":{"diarization_enabled":true}})");
  const Result vtt = sb.run({"transcribe", "https://example.com/talk.mp3", "--vtt", "--speakers"});
  // VTT opens with its header, puts a dot before the milliseconds and marks the speaker with a <v>
  // tag.
  EXPECT_EQ(vtt.out,
            "WEBVTT\n\n"
            "00:00:00.760 --> 00:00:03.240\n<v Speaker 0>Hello there.\n\n"
            "00:00:03.300 --> 00:00:04.100\n<v Speaker 1>Hi!\n\n"
            "00:00:04.100 --> 01:02:03.456\n<v Speaker 1>How are you?\n\n");
  const Result turns = sb.run({"transcribe", "https://example.com/talk.mp3", "--speakers"});
  // Without a subtitle format, consecutive sentences of one speaker join into one turn: "Hi!" and
  // "How are you?" of speaker 1.
  EXPECT_EQ(turns.out, "Speaker 0: Hello there.\nSpeaker 1: Hi! How are you?\n");
  const Result json = sb.run({"transcribe", "https://example.com/talk.mp3", "--json"});
  EXPECT_EQ(json.status, 0);
  // JSON gives times in seconds (760 ms is 0.76) and keeps the speakers even without --speakers;
  // fun-asr's usage.duration of 9 is reported as seconds.
  EXPECT_EQ(json.out, R"({"model":"fun-asr","text":"Hello there. Hi! How are you?","sentences":[)"
                      R"({"begin":0.76,"end":3.24,"text":"Hello there.","speaker":0},)"
                      R"({"begin":3.3,"end":4.1,"text":"Hi!","speaker":1},)"
                      R"({"begin":4.1,"end":3723.456,"text":"How are you?","speaker":1}],)"
                      R"("usage":{"seconds":9},"uploaded":[]})"
                      "\n");
}

TEST_F(Transcribe, SucceededTaskWithAFailedRecordingIsAFailure) {
  script_task(R"("results":[{"file_url":"https://example.com/gone.mp3","subtask_status":"FAILED",)"
              R"("code":"InvalidFile.DownloadFailed","message":"The audio file cannot be )"
              R"(downloaded."}])",
              DIARIZED);
  // A subtask that failed inside a SUCCEEDED task is reported with its URL, code and message, with
  // status 1.
  const Result r = sb.run({"transcribe", "https://example.com/gone.mp3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "orvik-nimbra: task asr-1 SUCCEEDED, but the transcription of "
            "https://example.com/gone.mp3 failed: [InvalidFile.DownloadFailed] The audio file "
            "cannot be downloaded.\n");
  // Nothing was fetched.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Transcribe, SubmittedNowReadByTaskLater) {
  script_task(R"("results":[{"file_url":"f","transcription_url":")" + url("/r/transcription.json") +
                  R"(","subtask_status":"SUCCEEDED"}])",
              DIARIZED);
  // --submit stops after the submission and prints how to resume.
  const Result submit = sb.run({"transcribe", "https://example.com/talk.mp3", "--submit"});
  EXPECT_EQ(submit.status, 0);
  EXPECT_EQ(submit.err, "");
  EXPECT_EQ(submit.out,
            "task asr-1 submitted (PENDING) — model fun-asr on host intl\n"
            "resume: orvik nimbra task asr-1 --wait\n");
  ASSERT_EQ(server.requests().size(), 1u);
  // The task command recognises the finished transcription and prints its text as transcribe
  // would.
  const Result later = sb.run({"task", "asr-1", "--wait"});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(later.out, "Hello there. Hi! How are you?\n");
  const Result json = sb.run({"task", "asr-1", "--json"});
  // The task answer names no model, so "model" is null.
  EXPECT_EQ(json.out, R"({"model":null,"text":"Hello there. Hi! How are you?","sentences":[)"
                      R"({"begin":0.76,"end":3.24,"text":"Hello there.","speaker":0},)"
                      R"({"begin":3.3,"end":4.1,"text":"Hi!","speaker":1},)"
                      R"({"begin":4.1,"end":3723.456,"text":"How are you?","speaker":1}],)"
                      R"("usage":{"seconds":9},"uploaded":[]})"
                      "\n");
  // A transcript is not saved as an artifact.
  EXPECT_TRUE(sb.files_in(sb.home() / "Pictures" / "generated").empty());
}

TEST_F(Transcribe, WrongInvocationsStopBeforeAnyRequest) {
  const auto memo = sb.write("memo.mp3", "ID3");
  const auto picture = sb.write("cat.png", "PNG");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string file_models =
      "file-transcription model (fun-asr, paraformer-v2, "
      "qwen3-asr-flash-filetrans)";
  // Every case is refused before any request: the usage errors exit 2 without the program-name
  // prefix, the picture refused by its extension among them; only the missing file, which passes
  // those checks and fails when read, exits 1 with the prefix. The unknown-model message takes its
  // list of ids from the catalog, so the expected text follows the catalog.
  const std::vector<Case> cases = {
      {"no recording",
       {"transcribe"},
       2,
       "usage: orvik nimbra transcribe FILE|URL [--model M] [--language L] [--speakers] "
       "[--srt|--vtt|--json] [--submit]\n"},
      {"two formats",
       {"transcribe", memo.string(), "--srt", "--json"},
       2,
       "choose one of --srt, --vtt and --json\n"},
      {"a speech model",
       {"transcribe", memo.string(), "--model", "qwen3-tts-flash"},
       2,
       "unknown asr model \"qwen3-tts-flash\" — the catalog knows: " +
           known_ids(catalog::ModelKind::Asr) + " (see `orvik nimbra models --kind asr`)\n"},
      {"subtitles on the quick lane",
       {"transcribe", memo.string(), "--model", "qwen3-asr-flash", "--vtt"},
       2,
       "qwen3-asr-flash gives no timings or speakers — subtitles and --speakers need a " +
           file_models + "\n"},
      {"submit on the quick lane",
       {"transcribe", memo.string(), "--model", "qwen3-asr-flash", "--submit"},
       2,
       "qwen3-asr-flash answers at once — there is no task to submit; drop --submit or pick a " +
           file_models + "\n"},
      {"speakers without diarization",
       {"transcribe", "https://e.com/a.mp3", "--model", "qwen3-asr-flash-filetrans", "--speakers"},
       2,
       "qwen3-asr-flash-filetrans does not tell speakers apart — use fun-asr or paraformer-v2\n"},
      {"not audio",
       {"transcribe", picture.string()},
       2,
       "unsupported audio type .png — audio: mp3, wav, aac, amr, flac, m4a, ogg, opus\n"},
      {"missing file",
       {"transcribe", "nothing.mp3"},
       1,
       "orvik-nimbra: cannot read nothing.mp3: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No policy, chat or task request for any case.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace bb
