// Local files through the service's temporary storage: the policy asked
// with the key, the form posted to the upload host without it, the oss://
// URL used with its header, and every way the storage can refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "upload_host.hpp"

namespace bb {
namespace {

// The key the program reads from its environment; the upload host is built with it too, and
// expect_form requires that host's secret_seen flag to stay false.
constexpr const char* KEY = "sk-storage-secret-9876";
constexpr const char* UPLOAD_DIR = "dashscope-instant/0f3c/2026-12-13/u-1";
constexpr const char* ASR_PATH = "/api/v1/services/audio/asr/transcription";

// The model travels in the query, so a test that runs two models must script one policy answer per
// model, as the picture test does.
std::string policy_path(const std::string& model) {
  return "/api/v1/uploads?action=getPolicy&model=" + model;
}

// The policy answer, members in the service's order.
std::string policy(const std::string& upload_host, int max_mb = 1024) {
  // The answer's fields feed the form one by one (access key id, signature, policy, ACL, overwrite
  // flag), as expect_form checks. max_mb becomes max_file_size_mb, so policy(host, 1) makes a 2
  // MiB file too large. upload_host may end in a slash, as in the first test, which still expects
  // the form at "/".
  return R"({"data":{"policy":"eyJleHAiOjF9","signature":"c2lnbmF0dXJl","upload_dir":")" +
         std::string(UPLOAD_DIR) + R"(","upload_host":")" + upload_host +
         R"(","expire_in_seconds":300,"max_file_size_mb":)" + std::to_string(max_mb) +
         R"(,"capacity_limit_mb":999999999,"oss_access_key_id":"LTAI-test-id",)"
         R"("x_oss_object_acl":"private","x_oss_forbid_overwrite":"true"},"request_id":"rq-p"})";
}

// A file of `size` bytes that takes no time to make: sparse, with a few
// marked bytes at its start and end.
fs::path sparse_file(const Sandbox& sb, const std::string& name, std::uint64_t size) {
  fs::path path = sb.root() / name;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; after a
  // failed open the calls below fail too, and the test is still reported as failed.
  EXPECT_GE(fd, 0);
  // Extending with ftruncate writes no data, so even the 300 MiB file costs almost no disk or
  // time.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // The marks make the file's CRC depend on both ends, so an upload that drops or zero-fills its
  // first or last bytes fails the CRC check in expect_form; size must be at least 4 for the tail
  // mark.
  EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
  EXPECT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
  ::close(fd);
  return path;
}

// Each test gets a fresh fake API server, fake upload host and sandbox; SetUp points the sandbox's
// program at the server and sets the key, and the upload host is reached only through the
// upload_host that a scripted policy names.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }
  // A transcription task on the stored file that ends at once.
  void script_transcription() {
    // The submission answers PENDING and the first poll already answers SUCCEEDED, so no poll
    // interval passes; the transcript URL points back at this server, and its text "Stored." is
    // what the tests expect on standard output.
    server.on("POST", ASR_PATH,
              Reply::json(200, R"({"output":{"task_id":"asr-9","task_status":"PENDING"}})"));
    server.on("GET", "/api/v1/tasks/asr-9",
              Reply::json(200, R"({"output":{"task_id":"asr-9","task_status":"SUCCEEDED",)"
                               R"("results":[{"file_url":"oss://x","transcription_url":")" +
                                   server.base_url() +
                                   R"(/r/t.json","subtask_status":)"
                                   R"("SUCCEEDED"}]}})"));
    server.on("GET", "/r/t.json",
              Reply::json(200, R"({"transcripts":[{"channel_id":0,"text":"Stored."}]})"));
  }
  // Checks what the upload host got for `path`, the key never among it.
  void expect_form(const Upload& got, const fs::path& path, const std::string& stored_name,
                   const std::string& type) {
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/");
    EXPECT_FALSE(got.secret_seen);
    // The key must not travel as a header either, whatever the upload host's own flag says.
    for (const auto& [name, value] : got.headers) EXPECT_NE(name, "Authorization");
    // Compared as a whole vector, so names, values and their order must all match; the key field
    // carries the stored name, e.g. UPLOAD_DIR + "/my_talk.mp3" for a local "my talk.mp3".
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"OSSAccessKeyId", "LTAI-test-id"}, {"Signature", "c2lnbmF0dXJl"},
        {"policy", "eyJleHAiOjF9"},         {"x-oss-object-acl", "private"},
        {"x-oss-forbid-overwrite", "true"}, {"key", std::string(UPLOAD_DIR) + "/" + stored_name},
        {"success_action_status", "200"},
    };
    EXPECT_EQ(got.fields, fields);
    // The file must be the last part, and the part count one more than the field count, so no part
    // is repeated or added.
    ASSERT_FALSE(got.part_names.empty());
    EXPECT_EQ(got.part_names.back(), "file");
    EXPECT_EQ(got.part_names.size(), fields.size() + 1);
    EXPECT_EQ(got.file_name, stored_name);
    EXPECT_EQ(got.file_type, type);
    // Size and CRC are taken from the local file, so the host must have got exactly the file's
    // bytes.
    EXPECT_EQ(got.file_size, fs::file_size(path));
    EXPECT_EQ(got.file_crc, file_crc(path.string()));
    EXPECT_TRUE(got.complete);
  }

  FakeServer server;
  UploadHost upload{KEY};
  Sandbox sb;
};

TEST_F(Storage, RecordingForAFileModelIsStoredAndReadByItsOssUrl) {
  // The space in the name becomes an underscore in the stored name; the content holds a CRLF
  // followed by "--", which is what a multipart delimiter line looks like, and must still reach
  // the host byte for byte.
  const fs::path path = sb.write("my talk.mp3", "ID3 recorded bytes\r\n--not a boundary");
  // This upload host ends in a slash; the form must still arrive at "/".
  server.on("GET", policy_path("fun-asr"), Reply::json(200, policy(upload.base_url() + "/")));
  script_transcription();
  const Result r = sb.run({"transcribe", path.string(), "--model", "fun-asr", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The scripted task has no usage and its transcript no sentences, hence null and []; "uploaded"
  // lists the local path that went through the storage.
  EXPECT_EQ(r.out, R"({"model":"fun-asr","text":"Stored.","sentences":[],"usage":null,)"
                   R"("uploaded":[")" +
                       path.string() + "\"]}\n");

  const auto uploads = upload.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  expect_form(uploads[0], path, "my_talk.mp3", "audio/mpeg");
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, policy_path("fun-asr"));
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(requests[1].target, ASR_PATH);
  EXPECT_EQ(requests[1].header("X-DashScope-OssResourceResolve"), "enable");
  EXPECT_EQ(requests[1].body, R"({"model":"fun-asr","input":{"file_urls":["oss://)" +
                                  std::string(UPLOAD_DIR) + R"(/my_talk.mp3"]},"parameters":{}})");
}

// A data URL of a recording over 10 MB is too long for the quick lane: by
// default the recording goes to a file task through the storage.
TEST_F(Storage, RecordingsTooLongToInlineBecomeFileTasks) {
  // 8 MiB is 8,388,608 bytes; as Base64 that is 4 × ceil(8,388,608 / 3) = 11,184,812 characters,
  // past the 10 MB a data URL may have, though the file itself is under it.
  const fs::path path = sparse_file(sb, "long.wav", std::uint64_t{8} << 20);
  server.on("GET", policy_path("fun-asr"), Reply::json(200, policy(upload.base_url())));
  script_transcription();
  // With no --model the default takes the file lane and uploads, exiting 0 with only the
  // transcript.
  const Result r = sb.run({"transcribe", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stored.\n");
  ASSERT_EQ(upload.uploads().size(), 1u);
  expect_form(upload.uploads()[0], path, "long.wav", "audio/wav");

  // Naming the quick model instead is a runtime refusal (status 1, not a usage error), and the
  // unchanged upload count below shows nothing more was sent.
  const Result quick = sb.run({"transcribe", path.string(), "--model", "qwen3-asr-flash"});
  EXPECT_EQ(quick.status, 1);
  EXPECT_EQ(quick.err, "orvik-nimbra: " + path.string() +
                           " is too large for qwen3-asr-flash (a data URL over 10 MB) — use a "
                           "file-transcription model such as fun-asr\n");
  EXPECT_EQ(upload.uploads().size(), 1u);
}

TEST_F(Storage, RefusalsNameTheirCauseAndSendNothingMore) {
  // 2 << 20 is 2,097,152 bytes, shown as 2.0 MiB in the first case against the 1 MB limit.
  const fs::path path = sparse_file(sb, "big.wav", 2 << 20);
  struct Case {
    const char* name;
    std::string policy;
    int status;
    std::string body;
    std::size_t uploads;
    std::string err;
  };
  const std::string prefix =
      "orvik-nimbra: uploading " + path.string() + " to the temporary storage failed: HTTP 403 — ";
  const std::vector<Case> cases = {
      {"a policy that forbids the size", policy(upload.base_url(), 1), 200, "", 0,
       "orvik-nimbra: " + path.string() + " is 2.0 MiB, over the storage's limit of 1 MB\n"},
      {"an upload host that is not https", policy("http://storage.example.com"), 200, "", 0,
       "orvik-nimbra: the storage's upload host \"http://storage.example.com\" is not https — " +
           path.string() + " was not sent\n"},
      {"an XML refusal", policy(upload.base_url()), 403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>AccessDenied</Code>\n"
       "  <Message>Invalid according to Policy: Policy expired.\x1b[2J</Message>\n"
       "  <RequestId>5F</RequestId>\n</Error>\n",
       1, prefix + "[AccessDenied] Invalid according to Policy: Policy expired.\\u{1b}[2J\n"},
      {"a refusal that is not XML", policy(upload.base_url()), 403, "denied\nsecond line", 1,
       prefix + "denied\n"},
      {"a policy answer without a policy", R"({"data":{"policy":"p"},"request_id":"r"})", 200, "",
       0,
       R"(orvik-nimbra: no upload policy in answer: {"data":{"policy":"p"},"request_id":"r"})"
       "\n"},
  };
  // The upload host keeps every upload across runs, so each case compares against a running total:
  // 0, 0, 1, 2, 2 after the five cases.
  std::size_t uploads_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", policy_path("fun-asr"), Reply::json(200, c.policy));
    // The host's answer for this case's upload; cases that never upload leave it unused.
    upload.answer(c.status, c.body);
    // Counted per case, so the check below covers only this run's requests.
    const std::size_t requests_before = server.requests().size();
    const Result r = sb.run({"transcribe", path.string(), "--model", "fun-asr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(upload.uploads().size(), uploads_before + c.uploads);
    uploads_before = upload.uploads().size();
    // The policy request and nothing after it.
    EXPECT_EQ(server.requests().size(), requests_before + 1);
  }
}

TEST_F(Storage, PicturesPastTheInlineCapGoByTheirOssUrl) {
  // 10 MiB + 1 byte is one byte past the inline cap for pictures, so big.png goes through the
  // storage while the three-byte small.jpg stays a data URL.
  const fs::path big = sparse_file(sb, "big.png", (std::uint64_t{10} << 20) + 1);
  const fs::path small = sb.write("small.jpg", "JPG");
  const std::string oss = "oss://" + std::string(UPLOAD_DIR) + "/big.png";
  // Each command asks for a policy under its own model; the image edit asks under its default,
  // qwen-image-edit-max.
  server.on("GET", policy_path("wan2.7-i2v"), Reply::json(200, policy(upload.base_url())));
  server.on("GET", policy_path("qwen-image-edit-max"), Reply::json(200, policy(upload.base_url())));
  server.on("POST", "/api/v1/services/aigc/video-generation/video-synthesis",
            Reply::json(200, R"({"output":{"task_id":"v-1","task_status":"PENDING"}})"));
  server.on("POST", "/api/v1/services/aigc/multimodal-generation/generation",
            Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                 server.base_url() + R"(/r/out.png"}]}}]}})"));
  server.on("GET", "/r/out.png", Reply::text(200, "image/png", "PNG"));

  // The video task is only submitted, not waited for, so no task poll is scripted.
  const Result video = sb.run({"video", "p", "--model", "wan2.7-i2v", "--image", big.string(),
                               "--last-frame", small.string()});
  EXPECT_EQ(video.status, 0) << video.err;
  EXPECT_EQ(video.out,
            "task v-1 submitted (PENDING) — model wan2.7-i2v on host intl\n"
            "resume: orvik nimbra task v-1 --wait\n");
  const Result image =
      sb.run({"image", "p", "--edit", small.string(), "--edit", big.string(), "--json"});
  EXPECT_EQ(image.status, 0) << image.err;
  // The report says which inputs went through the storage.
  EXPECT_TRUE(image.out.ends_with(R"("request_id":null,"usage":null,"uploaded":[")" + big.string() +
                                  "\"]}\n"))
      << image.out;

  const auto uploads = upload.uploads();
  // The same file is uploaded once per command; nothing is reused between runs.
  ASSERT_EQ(uploads.size(), 2u);
  expect_form(uploads[0], big, "big.png", "image/png");
  expect_form(uploads[1], big, "big.png", "image/png");
  const auto requests = server.requests();
  // Five requests: policy and submission for the video, policy and request for the image, then the
  // download of the edited picture; hence indexes 1 and 3.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].header("X-DashScope-OssResourceResolve"), "enable");
  EXPECT_EQ(requests[1].body,
            R"({"model":"wan2.7-i2v","input":{"prompt":"p","media":[{"type":"first_frame",)"
            R"("url":")" +
                oss +
                R"("},{"type":"last_frame","url":"data:image/jpeg;base64,SlBH"}]},)"
                R"("parameters":{"prompt_extend":true,"watermark":false}})");
  EXPECT_EQ(requests[3].header("X-DashScope-OssResourceResolve"), "enable");
  // The edit inputs keep the command line's order, the small picture first, with the prompt text
  // last.
  EXPECT_EQ(requests[3].body,
            R"({"model":"qwen-image-edit-max","input":{"messages":[{"role":"user","content":[)"
            R"({"image":"data:image/jpeg;base64,SlBH"},{"image":")" +
                oss +
                R"("},{"text":"p"}]}]},"parameters":{"prompt_extend":true,"watermark":false}})");
}

TEST_F(Storage, ChatAttachmentsPastTheInlineLimitGoByTheirOssUrl) {
  // One byte more than the largest file whose Base64 text fits 10 MiB.
  const fs::path clip = sparse_file(sb, "clip.mov", 7864321);
  server.on("GET", policy_path("qwen3-vl-plus"), Reply::json(200, policy(upload.base_url())));
  server.on("POST", "/compatible-mode/v1/chat/completions",
            Reply::sse({delta("A cat."), "data: [DONE]"}));
  const Result r = sb.run(
      {"chat", "what happens?", "--model", "qwen3-vl-plus", "--video", clip.string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"text":"A cat.","model":"qwen3-vl-plus","host":"intl",)"
                   R"("key_source":"env:DASHSCOPE_API_KEY","finish_reason":null,"usage":null,)"
                   R"("uploaded":[")" +
                       clip.string() + "\"]}\n");
  const auto uploads = upload.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  expect_form(uploads[0], clip, "clip.mov", "video/quicktime");
  const auto requests = server.requests();
  // Only the policy and the chat request; the video never goes inline.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("X-DashScope-OssResourceResolve"), "enable");
  EXPECT_NE(requests[1].body.find(R"({"type":"video_url","video_url":{"url":"oss://)" +
                                  std::string(UPLOAD_DIR) + R"(/clip.mov"}})"),
            std::string::npos)
      << requests[1].body;
}

TEST_F(Storage, EveryCheckComesBeforeTheUpload) {
  // Large enough to need the storage, so a policy request or upload made before a check failed
  // would show in the counts at the end.
  const fs::path big = sparse_file(sb, "big.png", (std::uint64_t{10} << 20) + 1);
  // Status 1 for a runtime failure (the unreadable second file), 2 for usage errors; only the
  // status 1 message carries the program-name prefix.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"image", "p", "--edit", big.string(), "--edit", "missing.png"},
       1,
       "orvik-nimbra: cannot read missing.png: No such file or directory\n"},
      {{"image", "p", "--edit", big.string(), "--n", "9"},
       2,
       "--n is 1–6 for the 2.0/3.0 series and fixed at 1 for max/plus/image\n"},
      {{"video", "p", "--model", "wan2.7-i2v", "--image", big.string(), "--duration", "x"},
       2,
       "--duration needs an integer, got \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // Neither a policy request nor an upload happened, although each command named a file past the
  // cap.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(upload.uploads().empty());
}

// Real time passes here (the smallest upload's deadline is 10 s), and the
// 300 MiB run would crawl under valgrind.
using StorageNoMemcheck = Storage;

TEST_F(StorageNoMemcheck, AnUploadThatStallsEndsAtItsDeadline) {
  const fs::path path = sb.write("short.ogg", "OggS");
  server.on("GET", policy_path("fun-asr"), Reply::json(200, policy(upload.base_url())));
  upload.stall();
  const Result r = sb.run({"transcribe", path.string(), "--model", "fun-asr"}, 40);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The expected text names the upload host's address and the port taken from its base URL, where
  // std::stoi keeps only the leading digits; the transport's own wording after it is matched only
  // for "timed out".
  const std::string prefix = "orvik-nimbra: uploading " + path.string() +
                             " to the temporary storage failed: transport to 127.0.0.1:" +
                             std::to_string(std::stoi(upload.base_url().substr(17))) + ": ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST_F(StorageNoMemcheck, ThreeHundredMiBGoInAQuarterGiBAddressSpace) {
  // 300 MiB is 314,572,800 bytes, more than the 256 MiB address space the run is capped to, so the
  // program cannot hold the whole file in memory at once.
  const fs::path path = sparse_file(sb, "hour.flac", std::uint64_t{300} << 20);
  server.on("GET", policy_path("paraformer-v2"), Reply::json(200, policy(upload.base_url())));
  script_transcription();
  const Result r = sb.run_capped({"transcribe", path.string(), "--model", "paraformer-v2"},
                                 std::size_t{256} << 20, 300);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Stored.\n");
  const auto uploads = upload.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The size and CRC checks in expect_form confirm that all 300 MiB arrived intact.
  expect_form(uploads[0], path, "hour.flac", "audio/flac");
}

}  // namespace
}  // namespace bb
