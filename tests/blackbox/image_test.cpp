// The image command against the fake server: the three lanes with their
// bodies byte for byte, the async header, files written to the gallery, the
// reports, and every check that must stop the command before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-image-test-key";
// Synchronous lane: the answer carries the result URLs directly, and the request must not carry
// the X-DashScope-Async header.
constexpr const char* SYNC_PATH = "/api/v1/services/aigc/multimodal-generation/generation";
// Text-to-image lane: only reached with --submit in these tests, with the prompt sent as
// input.prompt rather than as messages.
constexpr const char* T2I_PATH = "/api/v1/services/aigc/text2image/image-synthesis";
// Image-generation lane: submitted with X-DashScope-Async set to enable, then polled under
// /api/v1/tasks/{id} unless --submit is given.
constexpr const char* GEN_PATH = "/api/v1/services/aigc/image-generation/generation";

// Each test gets a fresh fake server and sandbox, so request logs and gallery contents never carry
// over between tests; only the runs inside one test share them.
class Image : public ::testing::Test {
 protected:
  // Every run is pointed at this test's fake server and given a key from the environment, so
  // checks that expect an early stop can be told apart from a missing key.
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }

  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  // Builds result URLs on the fake server itself, so the download step that follows a successful
  // answer comes back here and is recorded.
  [[nodiscard]] std::string url(const std::string& path) const { return server.base_url() + path; }

  // Every entry of the gallery, hidden ones included, sorted.
  [[nodiscard]] std::vector<std::string> gallery_entries() const {
    // Backs the count checks: a leftover partial or temporary file would show up here even if it
    // starts with a dot.
    return sb.entries_in(gallery());
  }

  // Checks that `out` lists the files "nmb-{kind}-{millis}-{i}.{ext}" for
  // the given extensions, one per line with one shared millis, and returns
  // their paths.
  [[nodiscard]] std::vector<fs::path> saved_paths(const std::string& out, const std::string& kind,
                                                  const std::vector<std::string>& exts) const {
    // Walks `out` one newline-terminated line per extension. For kind "image" and exts {"webp"},
    // the line ".../Pictures/generated/nmb-image-123-0.webp" gives head "nmb-image-" (10 chars)
    // and tail "-0.webp" (7 chars), so the stamp is the 3 chars "123".
    std::vector<fs::path> paths;
    std::string millis;
    std::size_t at = 0;
    for (std::size_t i = 0; i < exts.size(); ++i) {
      const auto end = out.find('\n', at);
      // A missing line records a failure and returns the paths found so far, so the caller's size
      // assertion also fails instead of indexing past the end.
      if (end == std::string::npos) {
        ADD_FAILURE() << "missing line " << i << " in " << out;
        return paths;
      }
      const fs::path path = out.substr(at, end - at);
      at = end + 1;
      EXPECT_EQ(path.parent_path(), gallery());
      const std::string name = path.filename();
      const std::string head = "nmb-" + kind + "-";
      const std::string tail = "-" + std::to_string(i) + "." + exts[i];
      EXPECT_TRUE(name.starts_with(head) && name.ends_with(tail)) << name;
      const std::string stamp = name.substr(head.size(), name.size() - head.size() - tail.size());
      EXPECT_FALSE(stamp.empty());
      EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
      // The first stamp becomes the reference, so every file from one run must carry the same
      // millisecond value and differ only in the index.
      if (i == 0) millis = stamp;
      EXPECT_EQ(stamp, millis);
      paths.push_back(path);
    }
    // Nothing may follow the expected lines; an extra printed path or message fails here.
    EXPECT_EQ(at, out.size()) << out;
    return paths;
  }

  FakeServer server;
  Sandbox sb;
};

// With no --model, a bare prompt goes to wan2.6-t2i on the image-generation lane: submit, one
// poll, one download.
TEST_F(Image, BarePromptWaitsOnTheImageGenerationLaneAndSavesTheChoices) {
  // A PENDING submit answer is what makes the command poll the task rather than stop.
  server.on("POST", GEN_PATH,
            Reply::json(
                200, R"({"output":{"task_id":"t-7","task_status":"PENDING"},"request_id":"r0"})"));
  // The poll answer's choice holds the image URL; its .webp ending is what names the saved file's
  // extension.
  server.on("GET", "/api/v1/tasks/t-7",
            Reply::json(200, R"({"output":{"task_id":"t-7","task_status":"SUCCEEDED","choices":[)"
                             R"({"message":{"content":[{"image":")" +
                                 url("/files/cat.webp") + R"("}]}}]},"usage":{"image_count":1}})"));
  server.on("GET", "/files/cat.webp", Reply::text(200, "image/webp", "WEBPBYTES"));

  const Result r = sb.run({"image", "a cat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto paths = saved_paths(r.out, "image", {"webp"});
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(read_file(paths[0]), "WEBPBYTES");

  const auto requests = server.requests();
  // Exactly three requests: a single SUCCEEDED poll ends the waiting.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, GEN_PATH);
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), "enable");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + KEY);
  // The request body is compared byte for byte, including key order and the default prompt_extend
  // true and watermark false.
  EXPECT_EQ(requests[0].body,
            R"({"model":"wan2.6-t2i","input":{"messages":[{"role":"user","content":[)"
            R"({"text":"a cat"}]}]},"parameters":{"prompt_extend":true,"watermark":false}})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/v1/tasks/t-7");
  EXPECT_EQ(requests[2].target, "/files/cat.webp");
  // The result file is fetched without the API key.
  EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
}

TEST_F(Image, TheGalleryPageNamesTheModelAndPromptTheHistoryKept) {
  server.on("POST", GEN_PATH,
            Reply::json(
                200, R"({"output":{"task_id":"t-8","task_status":"PENDING"},"request_id":"r0"})"));
  server.on("GET", "/api/v1/tasks/t-8",
            Reply::json(200, R"({"output":{"task_id":"t-8","task_status":"SUCCEEDED","choices":[)"
                             R"({"message":{"content":[{"image":")" +
                                 url("/files/fox.png") + R"("}]}}]}})"));
  server.on("GET", "/files/fox.png", Reply::text(200, "image/png", "PNGBYTES"));
  // A prompt holding markup checks that the gallery page escapes what the history recorded.
  ASSERT_EQ(sb.run({"image", "<script>alert(1)</script> a fox", "--no-preview"}).status, 0);

  const Result r = sb.run({"gallery", "--html"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(gallery() / "index.html");
  EXPECT_NE(page.find("wan2.6-t2i"), std::string::npos);
  // The prompt must appear only in escaped form, and its raw tag must be absent.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; a fox"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);

  // Without the history the page still lists the picture, without notes.
  sb.env["ORVIK_NIMBRA_HISTORY"] = "off";
  ASSERT_EQ(sb.run({"gallery", "--html"}).status, 0);
  const std::string bare = read_file(gallery() / "index.html");
  EXPECT_EQ(bare.find("a fox"), std::string::npos);
  EXPECT_NE(bare.find(".png"), std::string::npos);
}

// With --edit and no --model, the sync lane and qwen-image-edit-max are used, and every reference
// file is inlined.
TEST_F(Image, EditsInlineThePicturesInOrderOnTheSyncLane) {
  // The two files have different extensions, the second in upper case, to show the data URL's MIME
  // type comes from the extension: .JPG becomes image/jpeg.
  sb.write("a.png", "PNG!");
  sb.write("b.JPG", "jpg");
  // Two choices; the first URL has a query string and an upper-case .PNG ending, and the second
  // has no extension. Both are saved as .png. The text item is skipped, and usage and request_id
  // are echoed in the JSON report.
  server.on("POST", SYNC_PATH,
            Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                 url("/files/one.PNG?sig=a.b") +
                                 R"("},{"text":"t"}]}},)"
                                 R"({"message":{"content":[{"image":")" +
                                 url("/files/two") +
                                 R"("}]}}]},"usage":{"width":1},"request_id":"req-9"})"));
  server.on("GET", "/files/one.PNG?sig=a.b", Reply::text(200, "image/png", "first image"));
  // Bytes including a NUL check that the download is written exactly, not as a C string.
  server.on("GET", "/files/two", Reply::text(200, "image/png", std::string("\0\x01\x02", 3)));

  // "+3" is accepted as n 3, and --wait is accepted on the sync lane; the images go first in the
  // content, in flag order, and the text goes last.
  const Result r =
      sb.run({"image", "--edit", (sb.home() / "a.png").string(), "make it blue", "--edit",
              (sb.home() / "b.JPG").string(), "--size", "1024x1024", "--n", "+3", "--seed", "9",
              "--negative", "fog", "--no-prompt-extend", "--wait", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, SYNC_PATH);
  // No async header on the sync lane.
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), std::nullopt);
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen-image-edit-max","input":{"messages":[{"role":"user","content":[)"
            R"({"image":"data:image/png;base64,UE5HIQ=="},{"image":"data:image/jpeg;base64,anBn"},)"
            R"({"text":"make it blue"}]}]},"parameters":{"prompt_extend":false,"watermark":false,)"
            R"("size":"1024x1024","n":3,"seed":9,"negative_prompt":"fog"}})");

  const std::vector<std::string> names = gallery_entries();
  ASSERT_EQ(names.size(), 2u);
  const std::string p0 = (gallery() / names[0]).string();
  const std::string p1 = (gallery() / names[1]).string();
  // The JSON report lists the paths in gallery order, then host, request_id and usage, on one
  // line.
  EXPECT_EQ(r.out, R"({"paths":[")" + p0 + R"(",")" + p1 +
                       R"("],"host":"intl","request_id":"req-9","usage":{"width":1}})" + "\n");
  (void)saved_paths(p0 + "\n" + p1 + "\n", "image", {"png", "png"});
  EXPECT_EQ(read_file(p0), "first image");
  EXPECT_EQ(read_file(p1), std::string("\0\x01\x02", 3));
}

// Two submits on the text-to-image lane; neither polls, and each answer only names the task.
TEST_F(Image, SubmitOnTheText2ImageLaneReportsTheTask) {
  server.on("POST", T2I_PATH, Reply::json(200, R"({"output":{"task_id":"t-2"}})"));
  // --submit wins over --wait. --n 4 still sends n 1, the default size 1664*928 is filled in, seed
  // 0 is kept, and the --edit file is not put in the body.
  const Result text =
      sb.run({"image", "hills", "--model", "qwen-image-plus", "--submit", "--wait", "--n", "4",
              "--edit", "not-read.png", "--seed", "0", "--negative", "x"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "task t-2 submitted (PENDING) — model qwen-image-plus on host intl\n"
            "resume: orvik nimbra task t-2 --wait\n");
  // The answer has no task_status, so PENDING is reported, and the missing request_id becomes null
  // in the JSON.
  const Result json = sb.run(
      {"image", "hills", "--model", "qwen-image", "--submit", "--size", "1328*1328", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            R"({"task_id":"t-2","task_status":"PENDING","model":"qwen-image","host":"intl",)"
            R"("resume":"orvik nimbra task t-2 --wait","request_id":null})"
            "\n");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-DashScope-Async"), "enable");
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"qwen-image-plus","input":{"prompt":"hills"},"parameters":{"size":"1664*928",)"
      R"("n":1,"prompt_extend":true,"watermark":false,"seed":0,"negative_prompt":"x"}})");
  EXPECT_EQ(requests[1].body,
            R"({"model":"qwen-image","input":{"prompt":"hills"},"parameters":{"size":"1328*1328",)"
            R"("n":1,"prompt_extend":true,"watermark":false}})");
  // A submit saves nothing to the gallery.
  EXPECT_TRUE(gallery_entries().empty());
}

TEST_F(Image, SubmitOnTheImageGenerationLaneDoesNotWait) {
  server.on(
      "POST", GEN_PATH,
      Reply::json(200, R"({"output":{"task_id":"t-3","task_status":"RUNNING"},"request_id":"q"})"));
  // "--n" followed directly by "--json" still gives JSON output, and the body carries no n.
  const Result r = sb.run({"image", "p", "--model", "wan2.7-image", "--submit", "--n", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"task_id":"t-3","task_status":"RUNNING","model":"wan2.7-image","host":"intl",)"
            R"("resume":"orvik nimbra task t-3 --wait","request_id":"q"})"
            "\n");
  const auto requests = server.requests();
  // A RUNNING status after --submit does not trigger a poll.
  ASSERT_EQ(requests.size(), 1u);  // no poll
  EXPECT_EQ(requests[0].body,
            R"({"model":"wan2.7-image","input":{"messages":[{"role":"user","content":[)"
            R"({"text":"p"}]}]},"parameters":{"prompt_extend":true,"watermark":false}})");
}

TEST_F(Image, ChecksStopTheCommandBeforeAnyRequest) {
  // The models that have an async lane, as listed in the --submit refusal.
  const std::string ids =
      "wan2.6-t2i, wan2.7-image-pro, wan2.7-image, wan2.6-image, qwen-image-plus, qwen-image";
  const std::string n_range =
      "--n is 1–6 for the 2.0/3.0 series and fixed at 1 for max/plus/image\n";
  // Each case gives the arguments after "image", the exit status (2 for usage errors, 1 for
  // runtime ones) and the exact stderr. The model id match is case-sensitive, and --n -1 with
  // qwen-image-max gives the range message.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--json", "--model", "z-image-turbo"},
       2,
       "usage: orvik nimbra image \"<prompt>\" [--model M] [--edit FILE]… [--size WxH] [--n N] "
       "[--wait|--submit]\n"},
      {{"p", "--model", "qwen-image-edit"},
       2,
       "model qwen-image-edit edits reference images — pass --edit FILE (for a bare prompt use "
       "wan2.6-t2i)\n"},
      {{"p", "--model", "wan2.6-image", "--submit"},
       2,
       "model wan2.6-image edits reference images — pass --edit FILE (for a bare prompt use "
       "wan2.6-t2i)\n"},
      {{"p", "--model", "z-image-turbo", "--submit"},
       2,
       "model z-image-turbo has no async lane — --submit is only for: " + ids +
           " (or drop --submit)\n"},
      {{"p", "--model", "Wan2.6-t2i"},
       2,
       "unknown image model \"Wan2.6-t2i\" — the catalog knows: " +
           known_ids(catalog::ModelKind::Image) + " (see `orvik nimbra models --kind image`)\n"},
      {{"p", "--model", "qwen-image-plus", "--submit", "--size", "1024*1024"},
       2,
       "the async lane for qwen-image-plus takes one of the fixed sizes: 1664*928, 1472*1104, "
       "1328*1328, 1104*1472, 928*1664\n"},
      {{"p", "--model", "qwen-image", "--submit", "--seed", "-1"},
       2,
       "--seed must be in [0, 2147483647]\n"},
      {{"p", "--n", "0"}, 2, n_range},
      {{"p", "--n", "7"}, 2, n_range},
      {{"p", "--n", "-1", "--model", "qwen-image-max"}, 2, n_range},
      {{"p", "--n", "three"}, 2, "--n needs an integer, got \"three\"\n"},
      {{"p", "--seed", "1e3"}, 2, "--seed needs an integer, got \"1e3\"\n"},
      // The edit files are read before --n and the seed are looked at.
      {{"p", "--edit", "missing.png", "--n", "zero"},
       1,
       "orvik-nimbra: cannot read missing.png: No such file or directory\n"},
      // A picture over the inline cap goes through the temporary storage
      // (tests/blackbox/storage_test.cpp).
      {{"p", "--edit", "a.txt"}, 1, "orvik-nimbra: cannot read a.txt: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The trace names the failing case by its first argument and expected message.
    SCOPED_TRACE(c.args[0] + " " + c.err);
    std::vector<std::string> args = {"image"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, c.status);
    // A stopped command prints nothing to stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // None of the cases reached the server.
  EXPECT_TRUE(server.requests().empty());

  // A missing key is reported before a bad size, --n or edit file.
  sb.env.erase("DASHSCOPE_API_KEY");
  // Without a key, each of these exits with status 1 and the key message, even though each would
  // also fail on its size, --n or edit file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"image", "p", "--model", "qwen-image", "--submit", "--size",
                                 "1x1"},
        {"image", "p", "--n", "9"},
        {"image", "p", "--edit", "missing.png"}}) {
    const Result r = sb.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("orvik-nimbra: no DashScope key found")) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Answers that arrive but lack the expected result all exit with status 1 and leave the gallery
// empty.
TEST_F(Image, AnswersWithoutTheResultAreRuntimeErrors) {
  server.on(
      "POST", SYNC_PATH,
      Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"text":"no"}]}}]}})"));
  // A sync answer with only text is reported together with the raw answer body.
  const Result sync = sb.run({"image", "p", "--model", "z-image-turbo"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err,
            "orvik-nimbra: no image in answer: "
            R"({"output":{"choices":[{"message":{"content":[{"text":"no"}]}}]}})"
            "\n");

  server.on("POST", GEN_PATH, Reply::json(200, R"({"output":{"task_status":"PENDING"}})"));
  const Result async = sb.run({"image", "p"});
  EXPECT_EQ(async.status, 1);
  EXPECT_EQ(async.err, "orvik-nimbra: no task_id in submit answer\n");

  // GEN_PATH is registered again, and this run expects the newer reply with a task_id.
  server.on("POST", GEN_PATH, Reply::json(200, R"({"output":{"task_id":"t-f"}})"));
  // A FAILED poll is reported as "[code] message" after the task id, with nothing on stdout.
  server.on(
      "GET", "/api/v1/tasks/t-f",
      Reply::json(
          200,
          R"({"output":{"task_id":"t-f","task_status":"FAILED","code":"DataInspectionFailed","message":"nope"}})"));
  const Result failed = sb.run({"image", "p"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "orvik-nimbra: task t-f FAILED: [DataInspectionFailed] nope\n");

  // An HTTP error names the host label and base URL, then the error's code and message from the
  // body.
  server.on("POST", SYNC_PATH,
            Reply::json(400, R"({"code":"InvalidParameter","message":"bad size"})"));
  const Result refused = sb.run({"image", "p", "--model", "qwen-image"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "orvik-nimbra: HTTP 400 from intl (" + server.base_url() +
                             "): [InvalidParameter] bad size\n");
  EXPECT_TRUE(gallery_entries().empty());
}

TEST_F(Image, AFailedDownloadLeavesNoPartialFile) {
  // Three images in one choice are downloaded in order, and the failure of the second stops the
  // rest.
  server.on("POST", SYNC_PATH,
            Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                 url("/files/ok.png") + R"("},{"image":")" + url("/files/cut.png") +
                                 R"("},{"image":")" + url("/files/never.png") + R"("}]}}]}})"));
  server.on("GET", "/files/ok.png", Reply::text(200, "image/png", "complete"));
  // Promises 100000 bytes, sends a part, and closes.
  server.on("GET", "/files/cut.png",
            Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")
                .then(std::string(30000, 'p'), 50));
  const Result r = sb.run({"image", "p", "--model", "qwen-image-2.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("orvik-nimbra: reading result body: ")) << r.err;
  const std::vector<std::string> names = gallery_entries();
  // The completed first file is kept, and no part of the cut second file is left behind.
  ASSERT_EQ(names.size(), 1u);  // the first file stays; nothing of the second
  EXPECT_TRUE(names[0].starts_with("nmb-image-") && names[0].ends_with("-0.png")) << names[0];
  EXPECT_EQ(read_file(gallery() / names[0]), "complete");
  // The POST plus two downloads: the third URL is never requested.
  EXPECT_EQ(server.requests().size(), 3u);  // the third URL is never fetched

  // A 404 on the first download fails before anything is written, so the gallery keeps only the
  // earlier run's file.
  server.on("GET", "/files/ok.png", Reply::json(404, "{}"));
  const Result missing = sb.run({"image", "p", "--model", "qwen-image-2.0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "orvik-nimbra: HTTP 404 fetching result URL\n");
  EXPECT_EQ(gallery_entries().size(), 1u);
}

}  // namespace
}  // namespace bb
