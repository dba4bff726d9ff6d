// Answers shaped as the real service sends them: error bodies of the
// compatible surface with their fields nested in "error", and the task
// states SUSPENDED and UNKNOWN.
#include <gtest/gtest.h>

#include <string>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* TASK_PATH = "/api/v1/tasks/t-1";
constexpr const char* KEY = "sk-service-test-key";

class ServiceAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  [[nodiscard]] std::string scope_note() const {
    return "note: DashScope keys are host-scoped. This host (intl) expects a pay-as-you-go key "
           "(sk-…); the other host (asia, " +
           server.base_url() +
           ") expects a token-plan key (sk-sp-…). Your key resolved from env:DASHSCOPE_API_KEY — "
           "if it was minted for the other host, it will 401 here no matter how valid it is. Try "
           "--host asia, or bind the right key.\n";
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(ServiceAnswers, NestedErrorsOfTheCompatibleSurfaceReadLikeNativeOnes) {
  server.on("POST", "/compatible-mode/v1/chat/completions",
            Reply::json(400, R"({"error":{"code":"data_inspection_failed","param":null,)"
                             R"("message":"Input data may contain inappropriate content.",)"
                             R"("type":"data_inspection_failed"},"id":"chatcmpl-5f1",)"
                             R"("request_id":"req-chat"})"));
  const Result chat = sb.run({"chat", "hi"});
  EXPECT_EQ(chat.status, 1);
  EXPECT_EQ(chat.out, "");
  EXPECT_EQ(chat.err, "orvik-nimbra: HTTP 400 from intl (" + server.base_url() +
                          "): [data_inspection_failed] Input data may contain inappropriate "
                          "content. (request_id req-chat)\n");

  server.on("GET", "/compatible-mode/v1/models",
            Reply::json(401, R"({"error":{"message":"Incorrect API key provided.",)"
                             R"("type":"invalid_request_error","param":null,)"
                             R"("code":"invalid_api_key"},"request_id":"req-models"})"));
  const Result models = sb.run({"models", "--live"});
  EXPECT_EQ(models.status, 1);
  EXPECT_EQ(models.out, "");
  EXPECT_EQ(models.err, "orvik-nimbra: HTTP 401 from intl (" + server.base_url() +
                            "): [invalid_api_key] Incorrect API key provided. (request_id "
                            "req-models)\n" +
                            scope_note());
  EXPECT_EQ(models.err.find(KEY), std::string::npos);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ServiceAnswers, ASuspendedTaskIsStillRunning) {
  server.on("GET", TASK_PATH,
            Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"SUSPENDED"}})"));
  const Result text = sb.run({"task", "t-1"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "task t-1: SUSPENDED — resume with: orvik nimbra task t-1 --wait\n");
  const Result json = sb.run({"task", "t-1", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({"output":{"task_id":"t-1","task_status":"SUSPENDED"}})"
                      "\n");
  EXPECT_TRUE(sb.files_in(gallery()).empty());
}

// Really sleeps one poll interval: the suspended task resumes and succeeds.
TEST_F(ServiceAnswers, WaitingOutASuspendedTaskSavesItsResult) {
  server.on("GET", TASK_PATH,
            Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"SUSPENDED"}})"));
  server.on("GET", TASK_PATH,
            Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"SUCCEEDED",)"
                             R"("video_url":")" +
                                 server.base_url() + R"(/r/clip.mp4"}})"));
  server.on("GET", "/r/clip.mp4", Reply::text(200, "video/mp4", "MOVIE"));
  const Result r = sb.run({"task", "t-1", "--wait"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "task t-1: SUSPENDED — polling again in 15s (0s waited)\n");
  const auto files = sb.files_in(gallery());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(gallery() / files[0]), "MOVIE");
  EXPECT_EQ(r.out, (gallery() / files[0]).string() + "\n");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ServiceAnswers, UnknownTasksCarryANote) {
  server.on("GET", TASK_PATH,
            Reply::json(200, R"({"request_id":"r","output":{"task_id":"t-1",)"
                             R"("task_status":"UNKNOWN"}})"));
  const std::string err =
      "orvik-nimbra: task t-1 UNKNOWN: [] (no message)\n"
      "note: the service answers UNKNOWN for a task id it does not know, and for tasks older "
      "than 24 hours\n";
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--wait" : "once");
    const Result r = wait ? sb.run({"task", "t-1", "--wait"}) : sb.run({"task", "t-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(server.requests().size(), 2u);  // no polling, no download
}

}  // namespace
}  // namespace bb
