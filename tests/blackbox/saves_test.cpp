// Saves that meet in one gallery: runs whose answers arrive together, and
// runs under a frozen wall clock, each keep a file of their own and print
// the name they used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

// Speech and the synchronous image lane share this path.
constexpr const char* SYNC = "/api/v1/services/aigc/multimodal-generation/generation";
// The frozen clock (libfaketime, in UTC) and its milliseconds.
constexpr const char* FROZEN_AT = "2024-05-01 12:00:00";
constexpr std::uint64_t FROZEN_MS = 1714564800000;

class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-saves-test-key";
    sb.env["TZ"] = "UTC";
    // Only the wall clock stands still: the HTTP client's timers still run.
    sb.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    // In a sanitizer build the preloaded clock library comes before the
    // sanitizer's runtime, which the runtime refuses unless told otherwise.
    sb.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  }
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  [[nodiscard]] std::string saved(const std::string& kind, std::uint64_t ms, int index,
                                  const std::string& ext) const {
    return (gallery() /
            ("nmb-" + kind + "-" + std::to_string(ms) + "-" + std::to_string(index) + "." + ext))
        .string();
  }
  // Runs the program with the wall clock frozen at FROZEN_AT, or plainly.
  [[nodiscard]] Result run(const std::vector<std::string>& args, bool frozen) const {
    if (!frozen) return sb.run(args);
    std::vector<std::string> wrapped = {"-f", FROZEN_AT, nimbra_binary()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return sb.run_program("/usr/bin/faketime", wrapped);
  }
  [[nodiscard]] std::string speech_answer(const std::string& audio_path) const {
    return R"({"output":{"audio":{"url":")" + server.base_url() + audio_path + R"("}}})";
  }

  FakeServer server;
  Sandbox sb;
};

// Two image runs of two pictures and two speech runs, one after the other
// within the same millisecond: six files, none replaced.
TEST_F(Saves, RunsInTheSameMillisecondKeepEveryFile) {
  for (const char* run : {"1", "2"}) {
    const std::string base = server.base_url() + "/files/image-" + run;
    server.on("POST", SYNC,
              Reply::json(200, R"({"output":{"choices":[)"
                               R"({"message":{"content":[{"image":")" +
                                   base +
                                   R"(-a.png"}]}},)"
                                   R"({"message":{"content":[{"image":")" +
                                   base + R"(-b.png"}]}}]}})"));
    server.on("GET", "/files/image-" + std::string(run) + "-a.png",
              Reply::text(200, "image/png", "picture " + std::string(run) + "a"));
    server.on("GET", "/files/image-" + std::string(run) + "-b.png",
              Reply::text(200, "image/png", "picture " + std::string(run) + "b"));
  }
  for (const char* run : {"1", "2"}) {
    server.on("POST", SYNC, Reply::json(200, speech_answer("/audio/" + std::string(run))));
    server.on("GET", "/audio/" + std::string(run),
              Reply::text(200, "audio/wav", "voice " + std::string(run)));
  }

  struct Expected {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
  } const runs[] = {
      {{"image", "p", "--model", "z-image-turbo"},
       {{saved("image", FROZEN_MS, 0, "png"), "picture 1a"},
        {saved("image", FROZEN_MS, 1, "png"), "picture 1b"}}},
      // Index 0 is taken: the next millisecond, which index 1 follows.
      {{"image", "p", "--model", "z-image-turbo"},
       {{saved("image", FROZEN_MS + 1, 0, "png"), "picture 2a"},
        {saved("image", FROZEN_MS + 1, 1, "png"), "picture 2b"}}},
      {{"speech", "hi"}, {{saved("speech", FROZEN_MS, 0, "wav"), "voice 1"}}},
      {{"speech", "hi"}, {{saved("speech", FROZEN_MS + 1, 0, "wav"), "voice 2"}}},
  };
  std::vector<std::string> all;
  for (const auto& expected : runs) {
    SCOPED_TRACE(expected.files.back().first);
    const Result r = run(expected.args, /*frozen=*/true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string out;
    for (const auto& [path, content] : expected.files) {
      out += path + "\n";
      EXPECT_EQ(read_file(path), content);
      all.push_back(fs::path(path).filename());
    }
    EXPECT_EQ(r.out, out);
  }
  std::ranges::sort(all);
  EXPECT_EQ(sb.entries_in(gallery()), all);
}

// Eight speech runs at once whose answers, and then whose audio, arrive
// together: eight files, each run printing its own, with the clock running
// and with it frozen (where every run starts from the same name).
TEST_F(Saves, ConcurrentRunsKeepEveryFile) {
  constexpr int RUNS = 8;
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen clock" : "running clock");
    fs::remove_all(gallery());
    const auto answers = std::make_shared<Gate>(RUNS);
    const auto audio = std::make_shared<Gate>(RUNS);
    std::set<std::string> voices;
    for (int i = 0; i < RUNS; ++i) {
      const std::string path = "/audio/" + std::string(frozen ? "f" : "r") + std::to_string(i);
      server.on("POST", SYNC, Reply::json(200, speech_answer(path)).held_by(answers));
      server.on("GET", path, Reply::text(200, "audio/wav", "voice " + path).held_by(audio));
      voices.insert("voice " + path);
    }
    std::vector<Result> results(RUNS);
    std::vector<std::thread> threads;
    threads.reserve(RUNS);
    for (int i = 0; i < RUNS; ++i)
      threads.emplace_back([&, i] { results[i] = run({"speech", "hi"}, frozen); });
    for (auto& thread : threads) thread.join();

    std::set<std::string> printed, contents;
    static const std::regex name(R"(nmb-speech-[0-9]+-0\.wav)");
    for (const Result& r : results) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
      const fs::path path = r.out.substr(0, r.out.size() - 1);
      EXPECT_EQ(path.parent_path(), gallery());
      EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
      printed.insert(path.filename());
      contents.insert(read_file(path));
    }
    EXPECT_EQ(contents, voices);  // every run's audio, each in its own file
    const auto entries = sb.entries_in(gallery());
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), printed);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(RUNS));
    if (frozen) {
      std::set<std::string> consecutive;
      for (int i = 0; i < RUNS; ++i)
        consecutive.insert(fs::path(saved("speech", FROZEN_MS + i, 0, "wav")).filename());
      EXPECT_EQ(printed, consecutive);
    }
  }
}

}  // namespace
}  // namespace bb
