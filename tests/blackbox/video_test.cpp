// The video command against the fake server: the body for every input
// shape, the happyhorse parameters, the checks and their order, and --wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

// The submit endpoint every successful video run is expected to post to.
constexpr const char* VIDEO_PATH = "/api/v1/services/aigc/video-generation/video-synthesis";
// The default submit answer. Its task id v-1 and status PENDING appear in the report line that
// submitted_body expects.
const std::string SUBMITTED =
    R"({"output":{"task_id":"v-1","task_status":"PENDING"},"request_id":"r-1"})";

// Each test gets a fresh server and sandbox. server is declared first, so it already exists when
// SetUp hands its URL to the sandbox.
class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-video-test-key";
    server.on("POST", VIDEO_PATH, Reply::json(200, SUBMITTED));
  }

  // Runs `video` with the arguments, expects the plain submission report,
  // and returns the body that was posted.
  std::string submitted_body(const std::vector<std::string>& args, const std::string& model) {
    // Counting requests before the run lets the check demand exactly one new request. On a
    // mismatch it returns "", so the caller's body comparison fails as well.
    std::vector<std::string> all = {"video"};
    all.insert(all.end(), args.begin(), args.end());
    const std::size_t before = server.requests().size();
    const Result r = sb.run(all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "task v-1 submitted (PENDING) — model " + model +
                         " on host intl\nresume: orvik nimbra task v-1 --wait\n");
    const auto requests = server.requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "expected one request";
      return "";
    }
    EXPECT_EQ(requests.back().target, VIDEO_PATH);
    EXPECT_EQ(requests.back().header("X-DashScope-Async"), "enable");
    return requests.back().body;
  }

  // The folder where --wait saves downloaded results in the sandbox home.
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }

  FakeServer server;
  Sandbox sb;
};

// Local files become base64 data URLs whose MIME type follows the extension: cat.jpg holding
// "meow" becomes bWVvdw== as image/jpeg, and end.png holding "fin" becomes Zmlu as image/png. URLs
// are passed on unchanged.
TEST_F(Video, BodiesForEveryInputShape) {
  const std::string cat = sb.write("cat.jpg", "meow").string();
  const std::string end = sb.write("end.png", "fin").string();
  const std::string params = R"("parameters":{"prompt_extend":true,"watermark":false}})";
  // Each model family has its own input key: img_url for i2v-flash and i2v-plus, a media list for
  // wan2.7-i2v, and reference_urls for r2v. In the "local first frame" case, the missing
  // --last-frame file causes no error and does not appear in the body.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string model;
    std::string body;
  } cases[] = {
      {"text",
       {"a storm", "--submit"},
       "wan2.6-t2v",
       R"({"model":"wan2.6-t2v","input":{"prompt":"a storm"},)" + params},
      {"local first frame",
       {"--image", cat, "a storm", "--last-frame", "missing.png"},
       "wan2.6-i2v-flash",
       R"({"model":"wan2.6-i2v-flash","input":{"prompt":"a storm","img_url":"data:image/jpeg;base64,bWVvdw=="},)" +
           params},
      {"url passes unchanged",
       {"a storm", "--image", "https://x.test/Cat.JPG?a=1", "--model", "wan2.1-i2v-plus"},
       "wan2.1-i2v-plus",
       R"({"model":"wan2.1-i2v-plus","input":{"prompt":"a storm","img_url":"https://x.test/Cat.JPG?a=1"},)" +
           params},
      {"media pair",
       {"a storm", "--model", "wan2.7-i2v", "--image", "http://x.test/a", "--last-frame", end},
       "wan2.7-i2v",
       R"({"model":"wan2.7-i2v","input":{"prompt":"a storm","media":[{"type":"first_frame","url":"http://x.test/a"},)"
       R"({"type":"last_frame","url":"data:image/png;base64,Zmlu"}]},)" +
           params},
      {"media alone",
       {"a storm", "--model", "wan2.7-i2v", "--image", cat},
       "wan2.7-i2v",
       R"({"model":"wan2.7-i2v","input":{"prompt":"a storm","media":[{"type":"first_frame","url":"data:image/jpeg;base64,bWVvdw=="}]},)" +
           params},
      {"reference",
       {"a storm", "--model", "wan2.6-r2v-flash", "--image", "https://x.test/s.png"},
       "wan2.6-r2v-flash",
       R"({"model":"wan2.6-r2v-flash","input":{"prompt":"a storm","reference_urls":["https://x.test/s.png"]},)" +
           params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submitted_body(c.args, c.model), c.body);
  }
}

// happyhorse models get resolution and ratio but lose size, while wan models keep size and drop
// resolution and ratio. "+5" becomes 5, -5 passes through, a repeated --duration keeps the first
// value, and keys always follow prompt_extend and watermark.
TEST_F(Video, ParametersInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string model;
    std::string parameters;
  } cases[] = {
      {{"p", "--model", "happyhorse-1.1-t2v", "--size", "1280*720", "--resolution", "720P",
        "--ratio", "16:9", "--duration", "+5", "--seed", "2147483647", "--no-prompt-extend"},
       "happyhorse-1.1-t2v",
       R"({"prompt_extend":false,"watermark":false,"resolution":"720P","ratio":"16:9","duration":5,"seed":2147483647})"},
      {{"p", "--model", "happyhorse-1.1-t2v", "--ratio", "1:1"},
       "happyhorse-1.1-t2v",
       R"({"prompt_extend":true,"watermark":false,"ratio":"1:1"})"},
      {{"p", "--size", "1280*720", "--resolution", "720P", "--ratio", "16:9", "--duration", "-5"},
       "wan2.6-t2v",
       R"({"prompt_extend":true,"watermark":false,"size":"1280*720","duration":-5})"},
      {{"p", "--duration", "0", "--duration", "9"},
       "wan2.6-t2v",
       R"({"prompt_extend":true,"watermark":false,"duration":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    const std::string body = submitted_body(c.args, c.model);
    const auto at = body.find(R"("parameters":)");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of `"parameters":`. The extra "}" closes the outer body object.
    EXPECT_EQ(body.substr(at + 13), c.parameters + "}");
  }
}

// Exit status 2 marks a usage error and 1 a failure at run time. The kf2v cases show a local
// picture is read, and can fail, before the keyframe refusal. 2147483648, one past the int range,
// is rejected as not an integer for --duration, but gets a range message for --seed.
TEST_F(Video, ChecksAndTheirOrder) {
  const std::string t2v_image =
      "model wan2.6-t2v is text-to-video and ignores --image — pick an i2v model (e.g. "
      "wan2.6-i2v-flash)\n";
  const std::string keyframes =
      "model wan2.2-kf2v-flash takes a keyframe pair this module cannot yet spell — use "
      "wan2.7-i2v, which takes --image as the first frame and --last-frame as the other end\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--image", "a.png"},
       2,
       "usage: orvik nimbra video \"<prompt>\" [--model M] [--image FILE|URL] [--last-frame "
       "FILE|URL] [--duration N] [--wait|--submit]\n"},
      {{"p", "--model", "wan2.6-t2i"},
       2,
       "unknown video model \"wan2.6-t2i\" — the catalog knows: " +
           known_ids(catalog::ModelKind::Video) + " (see `orvik nimbra models --kind video`)\n"},
      {{"p", "--model", "wan2.6-t2v", "--image", "https://x.test/a.png"}, 2, t2v_image},
      {{"p", "--model", "wan2.2-kf2v-flash"},
       2,
       "model wan2.2-kf2v-flash is image-to-video — pass --image FILE|URL\n"},
      {{"p", "--model", "wan2.2-kf2v-flash", "--image", "https://x.test/a.png"}, 2, keyframes},
      // The picture is read before the keyframe refusal.
      {{"p", "--model", "wan2.2-kf2v-flash", "--image", "gone.png"},
       1,
       "orvik-nimbra: cannot read gone.png: No such file or directory\n"},
      {{"p", "--model", "wan2.7-i2v", "--image", "https://x.test/a", "--last-frame", "x.mov"},
       1,
       "orvik-nimbra: cannot read x.mov: No such file or directory\n"},
      {{"p", "--duration", "five"}, 2, "--duration needs an integer, got \"five\"\n"},
      {{"p", "--duration", "2147483648"}, 2, "--duration needs an integer, got \"2147483648\"\n"},
      {{"p", "--seed", "2147483648"}, 2, "--seed must be in [0, 2147483647]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"video"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, c.status);
    // No case prints anything to standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Without a key, the picture checks still come first; the duration does not.
  sb.env.erase("DASHSCOPE_API_KEY");
  EXPECT_EQ(sb.run({"video", "p", "--image", "https://x.test/a.png", "--model", "wan2.6-t2v"}).err,
            t2v_image);
  EXPECT_TRUE(sb.run({"video", "p", "--duration", "five"})
                  .err.starts_with("orvik-nimbra: no DashScope key found"));
  // None of the refused runs, with or without a key, reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// The task answer leaves video_url null and puts the file URL under results, which points back at
// the fake server. The test checks the saved name's nmb-video- prefix and -0.gif suffix, and that
// the JSON report carries request_id r-9 from the task answer rather than r-1 from the submit.
TEST_F(Video, WaitPollsAndSavesUnderTheVideoPrefix) {
  // The fixture's submission answer names task v-1.
  server.on(
      "GET", "/api/v1/tasks/v-1",
      Reply::json(200, R"({"output":{"task_id":"v-1","task_status":"SUCCEEDED","video_url":null,)"
                       R"("results":[{"url":")" +
                           server.base_url() + R"(/out/frames.gif"}]},"request_id":"r-9"})"));
  server.on("GET", "/out/frames.gif", Reply::text(200, "image/gif", "GIF89a"));
  const Result r = sb.run({"video", "p", "--submit", "--wait", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto files = sb.files_in(gallery());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("nmb-video-") && files[0].ends_with("-0.gif")) << files[0];
  EXPECT_EQ(read_file(gallery() / files[0]), "GIF89a");
  EXPECT_EQ(r.out, R"({"task_id":"v-1","task_status":"SUCCEEDED","paths":[")" +
                       (gallery() / files[0]).string() + R"("],"usage":null,"request_id":"r-9"})" +
                       "\n");

  // This replaces the submit answer with one that lacks task_id. With --wait the error omits the
  // answer, while a plain submit appends the raw answer text.
  server.on("POST", VIDEO_PATH, Reply::json(200, R"({"output":{"task_status":"PENDING"}})"));
  const Result no_id = sb.run({"video", "p", "--wait"});
  EXPECT_EQ(no_id.status, 1);
  EXPECT_EQ(no_id.err, "orvik-nimbra: no task_id in submit answer\n");
  const Result no_id_submit = sb.run({"video", "p"});
  EXPECT_EQ(no_id_submit.status, 1);
  EXPECT_EQ(
      no_id_submit.err,
      "orvik-nimbra: no task_id in submit answer: {\"output\":{\"task_status\":\"PENDING\"}}\n");
}

}  // namespace
}  // namespace bb
