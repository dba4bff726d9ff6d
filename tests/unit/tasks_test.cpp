/*
 * Tests task polling through injected seams, the picking of result URLs out of a task answer, and
 * how finished, failed and submitted tasks are reported. A `PollSeams` is built from three
 * callables: one fetches the task's answer by id, one sleeps a number of seconds and one takes a
 * progress line; its `waiting` member can also be replaced to observe the status and time waited.
 * `FakeLane` supplies these callables from a script of answers and counts what polling did with
 * them. The report tests pass in their own save callable to see whether and how it is called.
 */
#include "tasks.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace nimbra {
namespace {

using Json = nlohmann::ordered_json;

// Answers the scripted task states in turn (the last one repeats) and
// records what polling did.
struct FakeLane {
  // Each fetch returns the front answer; the last one is never removed, so it repeats for all
  // later fetches.
  std::deque<Json> answers;
  // Number of fetches made.
  int gets = 0;
  // Sum of all requested sleeps; the sleep itself does nothing.
  int slept_s = 0;
  std::vector<std::string> progress;

  // The callables capture `this`, so the `FakeLane` must outlive the seams.
  PollSeams seams() {
    return PollSeams{
        [this](std::string_view id) -> std::expected<Json, std::string> {
          EXPECT_EQ(id, "t-1");
          ++gets;
          // With no scripted answers the fetch fails, which lets a test check that a failed
          // request ends polling.
          if (answers.empty()) return std::unexpected("transport to intl: refused");
          Json next = answers.front();
          if (answers.size() > 1) answers.pop_front();
          return next;
        },
        [this](int seconds) { slept_s += seconds; },
        [this](std::string_view line) { progress.emplace_back(line); },
    };
  }
};

// A minimal answer with the id "t-1" and the given status under "output".
Json task(std::string_view status) {
  return Json{{"output", {{"task_id", "t-1"}, {"task_status", status}}}};
}

// A status that never ends gives 41 fetches with a 15 s sleep between each pair: 40 × 15 = 600 s.
// A progress line comes before each sleep, from 0 s waited up to 585 s, and the error names the
// last status and a command to resume.
TEST(PollTask, GivesUpAfterFortyOneAsksAndSixHundredSeconds) {
  FakeLane lane;
  lane.answers = {task("PENDING")};
  const auto result = poll_task_with(lane.seams(), "t-1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CommandError::Kind::Runtime);
  EXPECT_EQ(result.error().message,
            "task t-1 still PENDING after 600s — resume later with: orvik nimbra task t-1 --wait");
  EXPECT_EQ(lane.gets, 41);
  EXPECT_EQ(lane.slept_s, 600);
  ASSERT_EQ(lane.progress.size(), 40u);
  EXPECT_EQ(lane.progress.front(), "task t-1: PENDING — polling again in 15s (0s waited)");
  EXPECT_EQ(lane.progress.back(), "task t-1: PENDING — polling again in 15s (585s waited)");
}

// PENDING, RUNNING and SUSPENDED keep polling; any other status, an unknown one or none at all,
// ends it and returns that answer. Sleeps are one fewer than fetches, and a case that stops at
// once leaves no progress line.
TEST(PollTask, ReturnsTheFirstAnswerThatIsNoLongerRunning) {
  struct Case {
    const char* name;
    std::deque<Json> answers;
    int gets;
    std::string last_progress;
  } cases[] = {
      {"succeeds",
       {task("PENDING"), task("RUNNING"), task("SUCCEEDED")},
       3,
       "task t-1: RUNNING — polling again in 15s (15s waited)"},
      {"suspended is still running",
       {task("SUSPENDED"), task("RUNNING"), task("SUSPENDED"), task("SUCCEEDED")},
       4,
       "task t-1: SUSPENDED — polling again in 15s (30s waited)"},
      {"at once", {task("FAILED")}, 1, ""},
      {"no status", {Json{{"output", Json::object()}}}, 1, ""},
      {"odd state",
       {task("RUNNING"), task("WHATEVER")},
       2,
       "task t-1: RUNNING — polling again in 15s (0s waited)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLane lane;
    lane.answers = c.answers;
    // The stopping answer is the script's last one, so it is the expected result.
    const Json expected = c.answers.back();
    const auto result = poll_task_with(lane.seams(), "t-1");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(lane.gets, c.gets);
    EXPECT_EQ(lane.slept_s, 15 * (c.gets - 1));
    EXPECT_EQ(lane.progress.empty() ? "" : lane.progress.back(), c.last_progress);
  }
}

// The first fetch fails, its text becomes the error unchanged, and no sleep happens.
TEST(PollTask, AFailedRequestEndsPolling) {
  FakeLane lane;
  const auto result = poll_task_with(lane.seams(), "t-1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "transport to intl: refused");
  EXPECT_EQ(lane.slept_s, 0);
}

// The status line learns the status and the time waited before each sleep.
TEST(PollTask, TellsWhereItStandsBeforeEachSleep) {
  FakeLane lane;
  lane.answers = {task("RUNNING"), task("PENDING"), task("SUCCEEDED")};
  std::vector<std::pair<std::string, int>> states;
  PollSeams seams = lane.seams();
  // Replacing `waiting` records each pair; three answers give two sleeps, at 0 s and 15 s waited.
  seams.waiting = [&](std::string_view status, int waited_s) {
    states.emplace_back(status, waited_s);
  };
  ASSERT_TRUE(poll_task_with(seams, "t-1").has_value());
  const std::vector<std::pair<std::string, int>> expected = {{"RUNNING", 0}, {"PENDING", 15}};
  EXPECT_EQ(states, expected);
}

// A waiting image or video command polls the id its submit answer named:
// the lines show it with its controls escaped, the request asks for it as is.
TEST(PollTask, AnIdFromTheServerIsShownEscaped) {
  const std::string id = "t\x1b[2J\r\xc2\x9b";
  std::vector<std::string> asked;
  std::vector<std::string> progress;
  const PollSeams seams{
      [&](std::string_view got) -> std::expected<Json, std::string> {
        asked.emplace_back(got);
        // The answer carries no id and always says RUNNING, so polling runs out and the message
        // uses the id it was given.
        return Json{{"output", {{"task_status", "RUNNING"}}}};
      },
      [](int) {},
      [&](std::string_view line) { progress.emplace_back(line); },
  };
  const auto result = poll_task_with(seams, id);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "task t\\u{1b}[2J\\r\\u{9b} still RUNNING after 600s — resume later with: orvik "
            "nimbra task t\\u{1b}[2J\\r\\u{9b} --wait");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(),
            "task t\\u{1b}[2J\\r\\u{9b}: RUNNING — polling again in 15s (0s waited)");
  ASSERT_FALSE(asked.empty());
  // The fetch gets the raw id, not the escaped form.
  EXPECT_EQ(asked.front(), id);
}

// URLs are gathered in this order: `video_url`, then each `results` entry whose `url` is a string,
// then images in the choices' message content. Entries with a non-string url, with no url, or that
// are not objects are skipped.
TEST(TaskArtifacts, VideoThenResultsThenChoices) {
  const Json answer = Json::parse(R"({"output":{
      "choices":[{"message":{"content":[{"image":"C1"}]}}],
      "results":[{"url":"R1"},{"url":5},{"nourl":1},"R?",{"url":"R2"}],
      "video_url":"V"}})");
  const TaskArtifacts all = task_artifacts(answer);
  EXPECT_EQ(all.urls, (std::vector<std::string>{"V", "R1", "R2", "C1"}));
  EXPECT_EQ(all.kind, "video");

  // A `video_url` key makes the kind "video" even when its value is null; without one the kind is
  // "image".
  const TaskArtifacts null_video =
      task_artifacts(Json::parse(R"({"output":{"video_url":null,"results":[{"url":"R"}]}})"));
  EXPECT_EQ(null_video.urls, (std::vector<std::string>{"R"}));
  EXPECT_EQ(null_video.kind, "video");

  const TaskArtifacts images =
      task_artifacts(Json::parse(R"({"output":{"results":[{"url":"R"}]}})"));
  EXPECT_EQ(images.kind, "image");
  EXPECT_TRUE(task_artifacts(Json::parse("{}")).urls.empty());
}

// Any ended status other than success is a runtime error "task <id> <STATUS>: [code] message". A
// missing id is "?", a missing message is "(no message)", a non-string code gives "[]", and a
// missing status reads UNKNOWN. The note is added only when the service itself said UNKNOWN, and
// the save callable is never called.
TEST(ReportTaskResult, EndedWithoutResultIsAFailureWithTheServiceWords) {
  struct Case {
    const char* answer;
    const char* message;
  } cases[] = {
      {R"({"output":{"task_id":"t-1","task_status":"FAILED"}})",
       "task t-1 FAILED: [] (no message)"},
      {R"({"output":{"task_id":"t-1","task_status":"CANCELED","code":"Cancel","message":"by you"}})",
       "task t-1 CANCELED: [Cancel] by you"},
      {R"({"output":{"task_id":"t-1","task_status":"UNKNOWN","video_url":"V"}})",
       "task t-1 UNKNOWN: [] (no message)\nnote: the service answers UNKNOWN for a task id it "
       "does not know, and for tasks older than 24 hours"},
      // A missing status reads as UNKNOWN, but the service did not say so: no note.
      {R"({"output":{"task_id":"t-1","code":7}})", "task t-1 UNKNOWN: [] (no message)"},
      {R"({"output":{"task_status":"FAILED","message":"quota"}})", "task ? FAILED: [] quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    bool saved = false;
    const auto result = report_task_result_with(
        Json::parse(c.answer), false,
        [&](const std::vector<std::string>&,
            std::string_view) -> std::expected<std::vector<std::string>, CommandError> {
          saved = true;
          return std::vector<std::string>{};
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CommandError::Kind::Runtime);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(saved);
  }
}

// A successful answer with no URLs still reaches the save callable with an empty list and kind
// "image", and that callable's error becomes the result.
TEST(ReportTaskResult, SaveFailureIsTheResult) {
  const auto result = report_task_result_with(
      Json::parse(R"({"output":{"task_id":"t-1","task_status":"SUCCEEDED"}})"), true,
      [](const std::vector<std::string>& urls,
         std::string_view kind) -> std::expected<std::vector<std::string>, CommandError> {
        EXPECT_TRUE(urls.empty());
        EXPECT_EQ(kind, "image");
        return std::unexpected(runtime_failure("the platform returned no media"));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the platform returned no media");
}

// A task_id that is not a string counts as missing; the message carries the whole answer as
// compact JSON.
TEST(ReportSubmit, NeedsATaskId) {
  const auto result = report_submit(Json::parse(R"({"output":{"task_id":3},"request_id":"r"})"),
                                    "wan2.6-t2v", "intl", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            R"(no task_id in submit answer: {"output":{"task_id":3},"request_id":"r"})");
}

}  // namespace
}  // namespace nimbra
