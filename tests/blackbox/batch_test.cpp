// The batch command against the fake server: the upload's multipart bytes
// and the create body, a text file's conversion, every refusal before
// anything is sent, the reports of each status, the results folder with
// answers in input order, cancel, and the listing with its pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "terminal.hpp"

namespace bb {
namespace {

constexpr const char* KEY = "sk-batch-test-key";
constexpr const char* FILES = "/compatible-mode/v1/files";
constexpr const char* BATCHES = "/compatible-mode/v1/batches";
constexpr const char* BATCH_1 = "/compatible-mode/v1/batches/batch_1";
// The reply to every upload. Its id is the input_file_id that the create body must name.
const std::string UPLOADED =
    R"({"id":"file-batch-1","object":"file","bytes":1,"filename":"x","purpose":"batch",)"
    R"("status":"processed","created_at":1765601700})";

// A batch object as the service sends it: every time member present, null
// until set.
std::string batch_object(
    const std::string& status, int completed, int total, int failed,
    const std::string& extra = R"("output_file_id":null,"error_file_id":null)") {
  // Only status, counts and the file-id members vary. metadata.ds_name is always tickets, and that
  // is what the listing prints in its last column.
  return R"({"id":"batch_1","object":"batch","endpoint":"/v1/chat/completions","errors":null,)"
         R"("input_file_id":"file-batch-1","completion_window":"24h","status":")" +
         status + R"(",)" + extra +
         R"(,"created_at":1765601700,"in_progress_at":null,"expires_at":null,)"
         R"("finalizing_at":null,"completed_at":null,"failed_at":null,"expired_at":null,)"
         R"("cancelling_at":null,"cancelled_at":null,"request_counts":{"total":)" +
         std::to_string(total) + R"(,"completed":)" + std::to_string(completed) + R"(,"failed":)" +
         std::to_string(failed) + R"(},"metadata":{"ds_name":"tickets"}})";
}

// Reads the boundary the program chose, so the expected body can be built with the same one. With
// no boundary the result is text that cannot match, and the failing comparison then shows the
// Content-Type actually sent.
std::string boundary_of(const Request& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string marker = "multipart/form-data; boundary=";
  return type.starts_with(marker) ? type.substr(marker.size()) : "(none in " + type + ")";
}

// The upload form as the service receives it.
std::string upload_body(const std::string& boundary, const std::string& filename,
                        const std::string& content) {
  // The purpose part comes before the file part, every line ends in CRLF, and the closing boundary
  // carries a trailing "--".
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/jsonl\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// One complete request line. The model defaults to the one that every text-file submit in these
// tests uses.
std::string request_line(const std::string& id, const std::string& model = "qwen3.8-max") {
  return R"({"custom_id":")" + id +
         R"(","method":"POST","url":"/v1/chat/completions","body":{"model":")" + model +
         R"(","messages":[{"role":"user","content":"hi"}]}})";
}

// text goes into the JSON string unescaped, so a newline must be passed as a backslash followed by
// n.
std::string output_line(const std::string& id, const std::string& text) {
  return R"({"id":"r","custom_id":")" + id +
         R"(","response":{"status_code":200,"request_id":"q","body":{"choices":[{"message":)"
         R"({"role":"assistant","content":")" +
         text + R"("}}]}},"error":null})";
}

class Batch : public ::testing::Test {
 protected:
  // Every test starts with the upload and create replies in place, so each submit gets the file id
  // file-batch-1 and the batch id batch_1.
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = KEY;
    server.on("POST", FILES, Reply::json(200, UPLOADED));
    server.on("POST", BATCHES, Reply::json(200, batch_object("validating", 0, 0, 0)));
  }

  // Writes a file in the folder the program runs in.
  void here(const std::string& name, const std::string& content) const {
    // The sandbox root is the folder the program runs in. Parent folders are created so that names
    // such as batch_1/custom_ids.jsonl work.
    const fs::path path = sb.root() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  FakeServer server;
  Sandbox sb;
};

TEST_F(Batch, TextFileIsConvertedUploadedAndTheBatchCreated) {
  here("prompts.txt", "Summarise \"this\"\n\nsecond\r\n");
  const Result r = sb.run({"batch", "submit", "prompts.txt", "--system", "Be brief", "--name",
                           "tickets", "--window", "2d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "batch batch_1 submitted (validating) — 2 requests, model qwen3.8-max on host intl\n"
            "resume: orvik nimbra batch batch_1 --wait\n");
  const auto requests = server.requests();
  // Exactly one upload and then one create; nothing else goes out.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, FILES);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + KEY);
  // The system message from --system comes before the user message in every request.
  const std::string head =
      R"(","method":"POST","url":"/v1/chat/completions","body":{"model":"qwen3.8-max",)"
      R"("messages":[{"role":"system","content":"Be brief"},{"role":"user","content":")";
  // custom_id is line-N, taken from the line number in the text file, so skipping the blank line
  // leaves ids line-1 and line-3. The upload is named after the input with a .jsonl ending.
  const std::string jsonl = R"({"custom_id":"line-1)" + head +
                            R"(Summarise \"this\""}]}})"
                            "\n"
                            R"({"custom_id":"line-3)" +
                            head + "second\"}]}}\n";
  EXPECT_EQ(requests[0].body, upload_body(boundary_of(requests[0]), "prompts.jsonl", jsonl));
  EXPECT_EQ(requests[1].target, BATCHES);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // --name lands in metadata.ds_name, and --window is passed on as written.
  EXPECT_EQ(requests[1].body,
            R"({"input_file_id":"file-batch-1","endpoint":"/v1/chat/completions",)"
            R"("completion_window":"2d","metadata":{"ds_name":"tickets"}})");
  // The input order, kept for answers.txt; the key is in no file.
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "custom_ids.jsonl"), "\"line-1\"\n\"line-3\"\n");
}

// Requests 1 and 2 are the submit's upload and create; the refresh is request 3, a GET of the
// batch.
TEST_F(Batch, TasksListsBatchesAndRefreshAsksTheBatchesEndpoint) {
  here("prompts.txt", "one\n");
  ASSERT_EQ(sb.run({"batch", "submit", "prompts.txt"}).status, 0);
  server.on("GET", BATCH_1, Reply::json(200, batch_object("in_progress", 0, 1, 0)));

  const Result r = sb.run({"tasks", "--refresh", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto tasks = nlohmann::json::parse(r.out).at("tasks");
  ASSERT_EQ(tasks.size(), 1U) << r.out;
  EXPECT_EQ(tasks[0].at("task_id"), "batch_1");
  EXPECT_EQ(tasks[0].at("kind"), "batch");
  EXPECT_EQ(tasks[0].at("model"), "qwen3.8-max");
  EXPECT_EQ(tasks[0].at("status"), "in_progress");
  EXPECT_EQ(tasks[0].at("expired"), false);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[2].target, BATCH_1);

  // A batch that has ended is not asked about again.
  server.on("GET", BATCH_1, Reply::json(200, batch_object("completed", 1, 1, 0)));
  // This is the fourth request. After it the stored status is completed, so the refresh that
  // follows sends no request.
  ASSERT_EQ(sb.run({"batch", "batch_1"}).status, 0);
  ASSERT_EQ(sb.run({"tasks", "--refresh"}).status, 0);
  EXPECT_EQ(server.requests().size(), 4U);
}

// Request lines are uploaded byte for byte, and the order file keeps the file's order, b before a.
TEST_F(Batch, JsonlGoesUpAsItIsFromAFileOrStandardInput) {
  const std::string jsonl = request_line("b") + "\n" + request_line("a") + "\n";
  here("requests.jsonl", jsonl);
  const Result file = sb.run({"batch", "submit", "requests.jsonl", "--json"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(
      file.out,
      R"({"batch_id":"batch_1","status":"validating","input_file_id":"file-batch-1",)"
      R"("requests":2,"model":"qwen3.8-max","host":"intl","order":"batch_1/custom_ids.jsonl",)"
      R"("resume":"orvik nimbra batch batch_1 --wait"})"
      "\n");
  // Removed so that the piped submit, which again gets the id batch_1, starts without the first
  // run's folder.
  fs::remove_all(sb.root() / "batch_1");

  sb.input = jsonl;
  const Result piped = sb.run({"batch", "submit", "-"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].body, upload_body(boundary_of(requests[0]), "requests.jsonl", jsonl));
  EXPECT_EQ(requests[1].body,
            R"({"input_file_id":"file-batch-1","endpoint":"/v1/chat/completions",)"
            R"("completion_window":"24h","metadata":{"ds_name":"requests.jsonl"}})");
  // Standard input is uploaded as stdin.jsonl and its create body has no metadata, while a named
  // file gives its name as ds_name.
  EXPECT_EQ(requests[2].body, upload_body(boundary_of(requests[2]), "stdin.jsonl", jsonl));
  EXPECT_EQ(requests[3].body,
            R"({"input_file_id":"file-batch-1","endpoint":"/v1/chat/completions",)"
            R"("completion_window":"24h"})");
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "custom_ids.jsonl"), "\"b\"\n\"a\"\n");
}

// Each case must fail with its own status and message, send no request and leave no batch folder.
// Usage faults exit 2; faults in the file exit 1.
TEST_F(Batch, RefusalsComeBeforeAnythingIsSent) {
  here("dup.jsonl", request_line("a") + "\n" + request_line("a") + "\n");
  here("plus.jsonl", request_line("a", "qwen-plus") + "\n");
  here("ok.jsonl", request_line("a") + "\n");
  here("bad.txt", "fine\n\xff\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage =
      "usage: orvik nimbra batch submit FILE [--model M] [--system S] [--window 24h] [--name "
      "TEXT]\n"
      "       orvik nimbra batch <id> [--wait] [--results] [--text] [--out DIR]\n"
      "       orvik nimbra batch list\n"
      "       orvik nimbra batch cancel <id>\n";
  const std::string unknown_plus = "unknown chat model \"qwen-plus\" — the catalog knows: " +
                                   known_ids(catalog::ModelKind::Chat) +
                                   " (see `orvik nimbra models --kind chat`)";
  // Several cases name a file that has a fault of its own, so each expected message shows which
  // check runs first. The window, name and model arguments are refused before the file's duplicate
  // id or bad line is seen.
  const Case cases[] = {
      {"no sub-word", {"batch"}, 2, usage},
      {"no file", {"batch", "submit"}, 2, usage},
      {"window too short",
       {"batch", "submit", "dup.jsonl", "--window", "12h"},
       2,
       "--window needs 24h to 336h (or 1d to 14d), got \"12h\"\n"},
      {"window in weeks",
       {"batch", "submit", "dup.jsonl", "--window", "2w"},
       2,
       "--window needs 24h to 336h (or 1d to 14d), got \"2w\"\n"},
      {"long name",
       {"batch", "submit", "dup.jsonl", "--name", std::string(101, 'n')},
       2,
       "--name holds at most 100 characters\n"},
      {"unknown model",
       {"batch", "submit", "bad.txt", "--model", "qwen-plus"},
       2,
       unknown_plus + "\n"},
      {"missing file",
       {"batch", "submit", "nope.txt"},
       1,
       "orvik-nimbra: cannot read nope.txt: No such file or directory\n"},
      {"not UTF-8",
       {"batch", "submit", "bad.txt"},
       1,
       "orvik-nimbra: bad.txt: line 2 is not UTF-8\n"},
      {"duplicate custom_id",
       {"batch", "submit", "dup.jsonl"},
       1,
       "orvik-nimbra: dup.jsonl: line 2 repeats the custom_id \"a\" of line 1\n"},
      {"model the catalog lacks",
       {"batch", "submit", "plus.jsonl"},
       2,
       "plus.jsonl: line 1: " + unknown_plus + "\n"},
      {"not a batch id", {"batch", "batch/../x"}, 2, "not a batch id: \"batch/../x\"\n"},
      {"--model for request lines",
       {"batch", "submit", "ok.jsonl", "--model", "qwen3.8-flash"},
       2,
       "--model and --system shape the prompts of a text file; ok.jsonl holds complete "
       "request lines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sb.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after all the cases: none of them reached the server or created the folder.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(sb.root() / "batch_1"));
}

// The failed reply lacks several optional members and still names batch_1 as its id. The report
// shows that id even though batch_2 was asked for.
TEST_F(Batch, ReportsEachStatusAsTheServiceSendsIt) {
  const std::string failed =
      R"({"id":"batch_1","object":"batch","status":"failed","errors":{"object":"list","data":[)"
      R"({"code":"url_not_found","message":"The provided url '/v1/chat/completion' is not )"
      R"(supported by the Batch API.","param":"url","line":1}]},"input_file_id":"file-batch-1",)"
      R"("output_file_id":null,"error_file_id":null,"created_at":1765601700,)"
      R"("in_progress_at":null,"expires_at":null,"failed_at":1765601703,)"
      R"("request_counts":{"total":0,"completed":0,"failed":0}})";
  server.on("GET", BATCH_1, Reply::json(200, batch_object("in_progress", 1234, 20000, 5)));
  server.on("GET", "/compatible-mode/v1/batches/batch_2", Reply::json(200, failed));

  const Result running = sb.run({"batch", "batch_1"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(running.err, "");
  // Counts use thousands separators, so 1234 of 20000 is shown as 1,234/20,000.
  EXPECT_EQ(running.out,
            "batch batch_1: in_progress — 1,234/20,000 completed, 5 failed\n"
            "  created      2025-12-13 04:55:00 UTC\n"
            "  input file   file-batch-1\n"
            "resume: orvik nimbra batch batch_1 --wait\n");
  const Result raw = sb.run({"batch", "batch_1", "--json"});
  // --json prints the service's object unchanged, followed by a newline.
  EXPECT_EQ(raw.out, batch_object("in_progress", 1234, 20000, 5) + "\n");

  const Result invalid = sb.run({"batch", "batch_2"});
  EXPECT_EQ(invalid.status, 0) << invalid.err;
  // The failed report adds the failure time and one line per error, with its line number and code.
  EXPECT_EQ(invalid.out,
            "batch batch_1: failed — 0/0 completed, 0 failed\n"
            "  created      2025-12-13 04:55:00 UTC\n"
            "  failed       2025-12-13 04:55:03 UTC\n"
            "  input file   file-batch-1\n"
            "  line 1: [url_not_found] The provided url '/v1/chat/completion' is not supported by "
            "the Batch API.\n");
  // Results are refused with status 1 both for a failed batch and for one still running. The
  // running case names the command to wait with.
  const Result collect = sb.run({"batch", "batch_2", "--results"});
  EXPECT_EQ(collect.status, 1);
  EXPECT_EQ(collect.err, "orvik-nimbra: batch batch_2 failed — nothing to download\n");

  const Result early = sb.run({"batch", "batch_1", "--results"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err,
            "orvik-nimbra: batch batch_1 is still in_progress — wait for it with: orvik nimbra "
            "batch batch_1 --wait\n");
  EXPECT_EQ(early.out, "");
}

TEST_F(Batch, ResultsLandInTheBatchFolderWithAnswersInInputOrder) {
  // The order file lists c, a, b, while the output file holds a then c and the error file holds b.
  here("batch_1/custom_ids.jsonl", "\"c\"\n\"a\"\n\"b\"\n");
  const std::string output =
      output_line("a", "Answer A") + "\n" + output_line("c", "Answer\\nC") + "\n";
  const std::string errors =
      R"({"id":"e","custom_id":"b","response":{"status_code":400,"body":{"error":)"
      R"({"code":"InvalidParameter","message":"too long"}}},"error":null})"
      "\n";
  // The batch reports 2 completed and 1 failed of 3, with both result files named.
  server.on(
      "GET", BATCH_1,
      Reply::json(200, batch_object("completed", 2, 3, 1,
                                    R"("output_file_id":"file-out","error_file_id":"file-err")")));
  // The size sets the download's deadline (the error file's is not known:
  // the largest deadline then).
  server.on("GET", "/compatible-mode/v1/files/file-out",
            Reply::json(200, R"({"id":"file-out","object":"file","bytes":)" +
                                 std::to_string(output.size()) + "}"));
  server.on("GET", "/compatible-mode/v1/files/file-out/content",
            Reply::text(200, "application/octet-stream", output));
  server.on("GET", "/compatible-mode/v1/files/file-err/content",
            Reply::text(200, "application/octet-stream", errors));

  const Result r = sb.run({"batch", "batch_1", "--results", "--text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "batch batch_1: completed — 2/3 completed, 1 failed\n"
            "  created      2025-12-13 04:55:00 UTC\n"
            "  input file   file-batch-1\n"
            "  output file  file-out\n"
            "  error file   file-err\n"
            "batch_1/output.jsonl\nbatch_1/errors.jsonl\nbatch_1/answers.txt\n");
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "output.jsonl"), output);
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "errors.jsonl"), errors);
  // answers.txt follows the order file, not the download order. The escaped newline in c's answer
  // becomes a real one, and b's failure shows its HTTP status, code and message.
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "answers.txt"),
            "--- c ---\nAnswer\nC\n\n--- a ---\nAnswer A\n\n--- b ---\nerror: HTTP 400: "
            "[InvalidParameter] too long\n\n");
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + KEY);

  // Elsewhere with --out; a second time nothing is replaced.
  const Result out = sb.run({"batch", "batch_1", "--results", "--out", "res"});
  // --out writes into res instead. Without --text, only the two JSONL files are written.
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_file(sb.root() / "res" / "output.jsonl"), output);
  // Existing files are not replaced: the second run fails on the first of them with the File
  // exists message and exits 1.
  const Result again = sb.run({"batch", "batch_1", "--results", "--out", "res"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "orvik-nimbra: cannot write res/output.jsonl: File exists\n");
  // Still only the two files from the first run.
  EXPECT_EQ(sb.entries_in(sb.root() / "res"),
            (std::vector<std::string>{"errors.jsonl", "output.jsonl"}));
}

// The output file downloads but the error file fails, so the whole collection fails.
TEST_F(Batch, AFailedDownloadLeavesNothingInTheFolder) {
  server.on(
      "GET", BATCH_1,
      Reply::json(200, batch_object("cancelled", 1, 3, 2,
                                    R"("output_file_id":"file-out","error_file_id":"file-err")")));
  server.on("GET", "/compatible-mode/v1/files/file-out/content",
            Reply::text(200, "application/octet-stream", output_line("a", "A") + "\n"));
  server.on("GET", "/compatible-mode/v1/files/file-err/content",
            Reply::json(404, R"({"code":"NotFound","message":"no such file"})"));
  const Result r = sb.run({"batch", "batch_1", "--results"});
  EXPECT_EQ(r.status, 1);
  // The HTTP error names the host and its base URL, then the service's code and message.
  EXPECT_EQ(r.err, "orvik-nimbra: HTTP 404 from intl (" + server.base_url() +
                       "): [NotFound] no such file\n");
  // The output file that was already fetched is not left behind either.
  EXPECT_TRUE(sb.entries_in(sb.root() / "batch_1").empty());
}

TEST_F(Batch, CancelAndTheListingWithItsPages) {
  server.on("POST", "/compatible-mode/v1/batches/batch_1/cancel",
            Reply::json(200, batch_object("cancelling", 0, 3, 0)));
  const Result cancel = sb.run({"batch", "cancel", "batch_1"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out,
            "batch batch_1: cancelling — follow with: orvik nimbra batch batch_1 --wait\n");
  // The cancel request goes out with an empty JSON object as its body.
  EXPECT_EQ(server.requests().back().body, "{}");

  // The first page sets has_more with last_id batch_1, so the next request asks for the page after
  // batch_1. That page's null data and has_more false end the listing.
  server.on("GET", "/compatible-mode/v1/batches?limit=100",
            Reply::json(200, R"({"object":"list","data":[)" + batch_object("completed", 3, 3, 0) +
                                 R"(],"first_id":"batch_1","last_id":"batch_1","has_more":true})"));
  server.on("GET", "/compatible-mode/v1/batches?limit=100&after=batch_1",
            Reply::json(200, R"({"object":"list","data":null,"has_more":false})"));
  const Result list = sb.run({"batch", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // One row per batch: id, status, counts, creation time and ds_name, in padded columns.
  EXPECT_EQ(list.out,
            "batch_1                                       completed    3/3 completed, 0 failed"
            "       2025-12-13 04:55:00 UTC  tickets\n");
  const Result json = sb.run({"batch", "list", "--json"});
  // --json prints the collected batch objects as one array.
  EXPECT_EQ(json.out, "[" + batch_object("completed", 3, 3, 0) + "]\n");
}

TEST_F(Batch, AnEmptyListingHasNullData) {
  server.on("GET", "/compatible-mode/v1/batches?limit=100",
            Reply::json(200, R"({"object":"list","data":null,"first_id":null,"last_id":null,)"
                             R"("has_more":false})"));
  // A null data member is read as an empty listing.
  const Result list = sb.run({"batch", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "no batches\n");
}

// Waits one real poll interval, or runs the binary under a cap.
using BatchNoMemcheck = Batch;

TEST_F(BatchNoMemcheck, CheckingAndConvertingThreeHundredMegabytesFitsSixtyFourMiB) {
  // 40,000 prompts of 7,500 bytes, the last one refused once all the
  // others are converted: held whole, the text and its request lines would
  // need 600 MB.
  {
    std::ofstream out(sb.root() / "big.txt", std::ios::binary);
    const std::string prompt = std::string(7500, 'y') + "\n";
    for (int i = 1; i < 40000; ++i) out << prompt;
    out << "bad \xff\n";
  }
  // The cap is 64 << 20 bytes, which is 64 MiB. The refusal must come before any upload is sent.
  const Result r = sb.run_capped({"batch", "submit", "big.txt"}, std::size_t{64} << 20, 120);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvik-nimbra: big.txt: line 40000 is not UTF-8\n");
  EXPECT_TRUE(server.requests().empty());
}

// --wait polls the batch: the first check answers in_progress and the next answers completed, each
// progress line going to standard error. The results are then collected.
TEST_F(BatchNoMemcheck, WaitFollowsTheBatchToItsEndAndCollects) {
  here("prompts.txt", "one\ntwo\n");
  ASSERT_EQ(sb.run({"batch", "submit", "prompts.txt"}).status, 0);
  server.on("GET", BATCH_1, Reply::json(200, batch_object("in_progress", 1, 2, 0)));
  server.on("GET", BATCH_1,
            Reply::json(200, batch_object("completed", 2, 2, 0,
                                          R"("output_file_id":"file-out","error_file_id":null)")));
  server.on("GET", "/compatible-mode/v1/files/file-out/content",
            Reply::text(200, "application/octet-stream",
                        output_line("line-2", "Two") + "\n" + output_line("line-1", "One") + "\n"));
  const Result r = sb.run({"batch", "batch_1", "--wait", "--text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "batch batch_1: in_progress — 1/2 completed, 0 failed\n"
            "batch batch_1: completed — 2/2 completed, 0 failed\n");
  EXPECT_TRUE(r.out.ends_with("batch_1/output.jsonl\nbatch_1/answers.txt\n")) << r.out;
  // The output file lists line-2 first, but answers.txt follows the submitted order.
  EXPECT_EQ(read_file(sb.root() / "batch_1" / "answers.txt"),
            "--- line-1 ---\nOne\n\n--- line-2 ---\nTwo\n\n");
}

// Ctrl-C while waiting says how to resume; while the results arrive, it
// leaves nothing in the folder. Either way the process dies of the signal.
TEST_F(BatchNoMemcheck, InterruptedWaitsAndDownloadsLeaveNothingAndSayHowToResume) {
  server.on("GET", BATCH_1, Reply::json(200, batch_object("in_progress", 1, 2, 0)));
  // Waits until the first progress line is out, then interrupts.
  const std::string at_progress =
      "env --default-signal \"$@\" 2>err & pid=$!\n"
      "until grep -q in_progress err 2>/dev/null; do sleep 0.05; done\n"
      "kill -INT $pid\nwait $pid\necho \"status $?\"\ncat err\n";
  // The shell gets the script, then "sh" as $0, then the binary and its arguments as "$@". env
  // --default-signal gives the background job the default SIGINT action, which a non-interactive
  // shell would otherwise set to ignored.
  std::vector<std::string> args = {"-c",    at_progress, "sh",    nimbra_binary(),
                                   "batch", "batch_1",   "--wait"};
  const Result waiting = sb.run_program("/bin/sh", args, 60);
  // Status 130 is 128 plus SIGINT's number 2, so the process died of the signal. Before dying it
  // wrote a blank line and the resume hint to standard error, which the script prints after the
  // status.
  EXPECT_EQ(waiting.out,
            "status 130\n"
            "batch batch_1: in_progress — 1/2 completed, 0 failed\n"
            "\nbatch batch_1 goes on at the service — resume with: orvik nimbra batch batch_1 "
            "--wait\n");

  // This time the batch is done and the download stalls halfway. The headers announce 2,000,000
  // bytes, but only half arrive before a long delay, so the interrupt lands mid-download.
  server.on("GET", BATCH_1,
            Reply::json(200, batch_object("completed", 2, 2, 0,
                                          R"("output_file_id":"file-out","error_file_id":null)")));
  // Half the file, then a long pause before the rest.
  server.on(
      "GET", "/compatible-mode/v1/files/file-out/content",
      Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000000, 'p'))
          .then(std::string(1000000, 'q'), 20000));
  fs::create_directories(sb.root() / "res");
  // Waits until the program has a file open in the results folder.
  const std::string at_download =
      "env --default-signal \"$@\" & pid=$!\n"
      "until ls -l /proc/$pid/fd 2>/dev/null | grep -qF \"$0/\"; do sleep 0.05; done\n"
      "kill -INT $pid\nwait $pid\necho \"status $?\"\n";
  // The results folder is passed as $0, which the script matches against the /proc listing of the
  // program's open files.
  args = {"-c",
          at_download,
          (sb.root() / "res").string(),
          nimbra_binary(),
          "batch",
          "batch_1",
          "--results",
          "--out",
          "res"};
  const Result downloading = sb.run_program("/bin/sh", args, 60);
  EXPECT_EQ(downloading.out, "status 130\n");
  // The partly written file is removed, leaving res empty.
  EXPECT_TRUE(sb.entries_in(sb.root() / "res").empty());
}

TEST_F(BatchNoMemcheck, WaitingShowsTheBatchOnTheStatusLine) {
  // With a terminal type set and standard output on a terminal, the program draws a status line.
  sb.env["TERM"] = "xterm";
  // Both checks answer slowly, so that the line shows them too.
  Reply running = Reply::json(200, batch_object("in_progress", 1, 2, 0));
  // Each check takes 1200 milliseconds, so that a "checking" state stays on screen long enough to
  // be captured.
  running.steps.front().delay_ms = 1200;
  Reply done = Reply::json(
      200,
      batch_object("completed", 2, 2, 0, R"("output_file_id":"file-out","error_file_id":null)"));
  done.steps.front().delay_ms = 1200;
  server.on("GET", BATCH_1, running);
  server.on("GET", BATCH_1, done);
  server.on("GET", "/compatible-mode/v1/files/file-out/content",
            Reply::text(200, "application/octet-stream", output_line("a", "A") + "\n"));
  const TerminalRun run = run_on_terminal(sb, {"batch", "batch_1", "--wait"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  // The test only needs each listed state to appear somewhere among the drawn status lines, in any
  // order.
  const auto lines = status_lines(run.terminal);
  for (const char* line :
       {"batch · checking", "batch in_progress · 1 of 2 · 0 s", "batch in_progress · 1 of 2 · 14 s",
        "batch in_progress · 1 of 2 · 15 s · checking"})
    EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << "\n" << run.terminal;
  // The screen keeps the two progress lines and then the final report, whose header repeats the
  // completed line. Without --text, no answers.txt is listed.
  EXPECT_EQ(screen(run.terminal),
            "batch batch_1: in_progress — 1/2 completed, 0 failed\n"
            "batch batch_1: completed — 2/2 completed, 0 failed\n"
            "batch batch_1: completed — 2/2 completed, 0 failed\n"
            "  created      2025-12-13 04:55:00 UTC\n"
            "  input file   file-batch-1\n"
            "  output file  file-out\n"
            "batch_1/output.jsonl\n");
}

}  // namespace
}  // namespace bb
