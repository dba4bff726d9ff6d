// The batch lane past the input: the report of a batch, waiting on the
// task lane's seams without sleeping, and the results folder.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "batch/report.hpp"
#include "batch/results.hpp"
#include "batch/wait.hpp"

namespace nimbra::batch_lane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Builds a minimal batch with the given status and request counts, where in_progress_at and
// expires_at are null and so never appear as time lines.
Json batch_in(std::string_view status, int completed, int total, int failed) {
  return Json{{"id", "batch_1"},
              {"object", "batch"},
              {"status", status},
              {"created_at", 1765601700},
              {"in_progress_at", nullptr},
              {"expires_at", nullptr},
              {"request_counts", {{"total", total}, {"completed", completed}, {"failed", failed}}}};
}

TEST(BatchReport, StatusTimesFilesAndValidationErrors) {
  Json failed = Json::parse(R"({"id":"batch_9","status":"failed","input_file_id":"file-batch-1",
    "output_file_id":null,"created_at":1765601700,"in_progress_at":null,"failed_at":1765601761,
    "expires_at":null,"request_counts":{"total":0,"completed":0,"failed":0},
    "errors":{"object":"list","data":[
      {"code":"url_not_found","message":"The provided url '/v1/x' is not supported.","param":"url","line":1},
      {"code":"bad\u001b[2J","message":"no line"}]}})");
  // Null times and the null output_file_id print nothing, each validation error gets a "line N:"
  // prefix only when it carries a line, and a control character in a code is printed escaped
  // rather than raw.
  EXPECT_EQ(status_lines(failed), (std::vector<std::string>{
                                      "batch batch_9: failed — 0/0 completed, 0 failed",
                                      "  created      2025-12-13 04:55:00 UTC",
                                      "  failed       2025-12-13 04:56:01 UTC",
                                      "  input file   file-batch-1",
                                      std::string("  line 1: [url_not_found] The provided url "
                                                  "'/v1/x' is not supported."),
                                      "  [bad\\u{1b}[2J] no line",
                                  }));
  // Statuses and counts as the service sends them, or missing altogether.
  EXPECT_EQ(status_lines(batch_in("in_progress", 1234, 20000, 5)).front(),
            "batch batch_1: in_progress — 1,234/20,000 completed, 5 failed");
  // A batch with no members still yields a header, with "?" for the id, "unknown" for the status
  // and zeros for the counts; the case before it shows counts formatted with thousands separators.
  EXPECT_EQ(status_lines(Json::object()).front(), "batch ?: unknown — 0/0 completed, 0 failed");
  // progress_text counts completed plus failed as done: 1229 + 5 = 1234, printed as "1,234".
  EXPECT_EQ(progress_text(batch_in("in_progress", 1229, 20000, 5)),
            "in_progress · 1,234 of 20,000");
}

// The four finished statuses end a wait; "unknown" does not, so a batch with an unrecognized
// status keeps being polled.
TEST(BatchReport, EndedStatusesAndElapsedTimes) {
  for (const char* status : {"completed", "failed", "expired", "cancelled"})
    EXPECT_TRUE(has_ended(status));
  for (const char* status : {"validating", "in_progress", "finalizing", "cancelling", "unknown"})
    EXPECT_FALSE(has_ended(status));
  EXPECT_EQ(elapsed_text(0), "0 s");
  EXPECT_EQ(elapsed_text(59), "59 s");
  // Past a minute the seconds are dropped: 38 * 60 + 5 = 2285 s prints as "38 min".
  EXPECT_EQ(elapsed_text(38 * 60 + 5), "38 min");
  EXPECT_EQ(elapsed_text(3 * 3600 + 5 * 60), "3 h 5 min");
  EXPECT_EQ(utc_time(0), "1970-01-01 00:00:00 UTC");
}

// Answers the scripted batches in turn (the last one repeats).
struct FakeEngine {
  // Each poll returns the front answer; the last one stays in place, so polls beyond the script
  // keep seeing the final state.
  std::deque<Json> answers;
  int gets = 0;
  int slept_s = 0;
  std::vector<std::string> progress;
  // One entry per waiting call, holding the progress_text of the batch and the seconds waited so
  // far.
  std::vector<std::pair<std::string, int>> waiting;

  PollSeams seams() {
    return PollSeams{
        [this](std::string_view id) -> std::expected<Json, std::string> {
          EXPECT_EQ(id, "batch_1");
          ++gets;
          // An empty script makes the very first poll fail, which is how AFailedAskEndsTheWait
          // gets its error.
          if (answers.empty()) return std::unexpected("transport to intl: refused");
          Json next = answers.front();
          if (answers.size() > 1) answers.pop_front();
          return next;
        },
        [this](int seconds) { slept_s += seconds; },
        [this](std::string_view line) { progress.emplace_back(line); },
        [this](std::string_view status, int waited_s) { waiting.emplace_back(status, waited_s); },
    };
  }
};

// 2400 polls at 15 s apiece is 36000 s, ten hours of a batch that never changes, so the wait must
// have no cap below that.
TEST(BatchWait, FollowsTheBatchForHoursUntilItEnds) {
  FakeEngine engine;
  // Ten hours of an unchanged batch, then progress, then the end.
  for (int i = 0; i < 2400; ++i) engine.answers.push_back(batch_in("in_progress", 0, 3, 0));
  engine.answers.push_back(batch_in("in_progress", 2, 3, 0));
  engine.answers.push_back(batch_in("finalizing", 3, 3, 0));
  engine.answers.push_back(batch_in("completed", 3, 3, 0));
  const auto ended = wait_for_batch(engine.seams(), "batch_1");
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ((*ended)["status"], "completed");
  // Every scripted answer is fetched exactly once: 2400 + 3 = 2403 polls.
  EXPECT_EQ(engine.gets, 2403);
  // One sleep of 15 s between each pair of polls and none after the completed answer, so 2402
  // sleeps.
  EXPECT_EQ(engine.slept_s, 2402 * 15);
  // One line per change, not per poll.
  EXPECT_EQ(engine.progress, (std::vector<std::string>{
                                 "batch batch_1: in_progress — 0/3 completed, 0 failed",
                                 "batch batch_1: in_progress — 2/3 completed, 0 failed",
                                 "batch batch_1: finalizing — 3/3 completed, 0 failed",
                                 "batch batch_1: completed — 3/3 completed, 0 failed",
                             }));
  // waiting is reported once before each sleep, with the time already waited: 0 s first and 2401 *
  // 15 = 36015 s before the last sleep.
  ASSERT_EQ(engine.waiting.size(), 2402u);
  EXPECT_EQ(engine.waiting.front(), (std::pair<std::string, int>{"in_progress · 0 of 3", 0}));
  EXPECT_EQ(engine.waiting.back(), (std::pair<std::string, int>{"finalizing · 3 of 3", 2401 * 15}));
}

// With no answers the first poll fails; the error text reaches the caller unchanged and the wait
// returns without sleeping.
TEST(BatchWait, AFailedAskEndsTheWait) {
  FakeEngine engine;
  const auto ended = wait_for_batch(engine.seams(), "batch_1");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "transport to intl: refused");
  EXPECT_EQ(engine.slept_s, 0);
}

// A code and message in the error member become "error: [code] message"; a status other than 200
// adds "HTTP <status>:" and reads the body's error; a line with neither gives HTTP 0, an empty
// code and "(no message)".
TEST(BatchResults, AnswersOfOutputAndErrorLines) {
  struct Case {
    const char* name;
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"answer",
       R"({"custom_id":"1","response":{"status_code":200,"body":{"choices":[{"message":{"content":"Hi\nthere"}}]}},"error":null})",
       "Hi\nthere"},
      {"no text", R"({"custom_id":"1","response":{"status_code":200,"body":{}},"error":null})",
       "(no text)"},
      {"error member",
       R"({"custom_id":"1","response":null,"error":{"code":"batch_cancelled","message":"cancelled"}})",
       "error: [batch_cancelled] cancelled"},
      {"error status",
       R"({"custom_id":"1","response":{"status_code":400,"body":{"error":{"code":"InvalidParameter","message":"bad"}}},"error":null})",
       "error: HTTP 400: [InvalidParameter] bad"},
      {"nothing", R"({"custom_id":"1"})", "error: HTTP 0: [] (no message)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_of(Json::parse(c.line)), c.answer);
  }
}

class BatchResultsDir : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so parallel runs and the two tests
  // here never share a directory; SetUp only clears it and never creates it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nimbra-batch-results-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // directory_iterator throws when dir_ is missing, so calling entries() also checks that the code
  // under test created the directory.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Sorted, because directory iteration order is unspecified.
    std::ranges::sort(names);
    return names;
  }
  fs::path dir_;
};

// The output lines come in the order c then a, unlike the input order, so answers.txt has to
// reorder them.
const char* const OUTPUT =
    R"({"custom_id":"c","response":{"status_code":200,"body":{"choices":[{"message":{"content":"C"}}]}},"error":null})"
    "\n"
    R"({"custom_id":"a","response":{"status_code":200,"body":{"choices":[{"message":{"content":"A"}}]}},"error":null})"
    "\n";
// A single line with no trailing newline, which the saved file must keep byte for byte.
const char* const ERRORS =
    R"({"custom_id":"b","response":{"status_code":400,"body":{"error":{"code":"X","message":"no"}}},"error":null})";

// Serves each known file id from the map and fails with a 404 text otherwise; a sink that returns
// false ends the transfer with "stopped".
FileFetcher fetcher_of(std::map<std::string, std::string> files) {
  return [files = std::move(files)](
             std::string_view id, const wire::ByteSink& sink) -> std::expected<void, std::string> {
    const auto found = files.find(std::string(id));
    if (found == files.end()) return std::unexpected("HTTP 404 from intl");
    // In two pieces, as a transfer hands them over.
    const std::string& body = found->second;
    // Split at half the size: a one-byte body such as "x" arrives as an empty piece followed by
    // "x".
    if (!sink(std::string_view(body).substr(0, body.size() / 2))) return std::unexpected("stopped");
    if (!sink(std::string_view(body).substr(body.size() / 2))) return std::unexpected("stopped");
    return {};
  };
}

TEST_F(BatchResultsDir, FilesAndAnswersInInputOrder) {
  const Json batch = {{"id", "batch_1"},
                      {"status", "completed"},
                      {"output_file_id", "f-out"},
                      {"error_file_id", "f-err"}};
  CustomIds ids;
  // add returns an empty optional on success, so a value here would be an error for that id.
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_FALSE(ids.add(id).has_value());
  const auto recorded = record_order(dir_, ids);
  ASSERT_TRUE(recorded.has_value());
  const auto order = read_order(dir_ / ORDER_FILE);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c", "d"}));

  const auto paths =
      save_results(batch, dir_, *order, fetcher_of({{"f-out", OUTPUT}, {"f-err", ERRORS}}));
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  // The paths come back in the order output, errors, answers.
  EXPECT_EQ(*paths, (std::vector<std::string>{(dir_ / "output.jsonl").string(),
                                              (dir_ / "errors.jsonl").string(),
                                              (dir_ / "answers.txt").string()}));
  EXPECT_EQ(read(dir_ / "output.jsonl"), OUTPUT);
  EXPECT_EQ(read(dir_ / "errors.jsonl"), ERRORS);
  // answers.txt follows the recorded order a, b, c, d; b's answer comes from the errors file, and
  // d, which neither file mentions, gets "(no answer)".
  EXPECT_EQ(read(dir_ / "answers.txt"),
            "--- a ---\nA\n\n--- b ---\nerror: HTTP 400: [X] no\n\n--- c ---\nC\n\n"
            "--- d ---\n(no answer)\n\n");

  // A second collection replaces nothing and leaves nothing behind.
  const auto again =
      save_results(batch, dir_, *order, fetcher_of({{"f-out", "x"}, {"f-err", "y"}}));
  // The second save fails on output.jsonl, the first file it writes, because that file already
  // exists.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "cannot write " + (dir_ / "output.jsonl").string() + ": File exists");
  EXPECT_EQ(read(dir_ / "output.jsonl"), OUTPUT);
  // Only the first collection's three files and the order file remain, so the failed attempt left
  // no partial or temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"answers.txt", "custom_ids.jsonl", "errors.jsonl",
                                                 "output.jsonl"}));
}

// The output file downloads, but the error file id is unknown; no order is passed, so no answers
// need to be matched.
TEST_F(BatchResultsDir, AFailedDownloadLeavesNothing) {
  const Json batch = {{"output_file_id", "f-out"}, {"error_file_id", "f-missing"}};
  const auto paths = save_results(batch, dir_, std::nullopt, fetcher_of({{"f-out", OUTPUT}}));
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().message, "HTTP 404 from intl");
  // The output file that did download is not kept after the later failure.
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace nimbra::batch_lane
