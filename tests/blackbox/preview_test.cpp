// Pictures on the terminal: image shows each saved picture under its path
// (kitty's protocol when TERM says kitty, character art otherwise), and
// nothing changes on pipes, with --no-preview, ORVIK_NIMBRA_PREVIEW=0, a
// terminal without a usable size, or JSON; gallery --show lists the newest
// pictures with the videos and audio among them and shows the pictures; a
// file that does not decode says why.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../common/pictures.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "terminal.hpp"

namespace bb {
namespace {

// The lane that answers with the picture URLs in its first reply; the tests reach it with --model
// z-image-turbo.
constexpr const char* SYNC_PATH = "/api/v1/services/aigc/multimodal-generation/generation";
// The task lane: its reply carries only a task id, and the program then polls /api/v1/tasks/<id>
// until the picture URLs arrive.
constexpr const char* GEN_PATH = "/api/v1/services/aigc/image-generation/generation";
// Every picture drawn with kitty's protocol must open with this prefix; expect_drawn checks it.
constexpr std::string_view KITTY_START = "\x1b_Ga=T,f=32,";
// Character art: cells coloured with 24-bit colours, the attributes reset
// at the end.
constexpr std::string_view ART_COLOUR = "\x1b[38;2;";
constexpr std::string_view ART_END = "\x1b[0m";

// Each test gets its own fake server and sandbox. SetUp points the program at the server and gives
// it a key. TERM defaults to a plain 256-colour terminal, so pictures come out as character art
// unless a case sets TERM to kitty.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_server(server.base_url());
    sb.env["DASHSCOPE_API_KEY"] = "sk-preview-test";
    // A default only: cases that test TERM overwrite or erase it before each run.
    sb.env["TERM"] = "xterm-256color";
  }

  // Where the program saves what it makes, under the sandbox's home; saved() and put() both work
  // in this folder.
  [[nodiscard]] fs::path gallery() const { return sb.home() / "Pictures" / "generated"; }
  [[nodiscard]] std::string url(const std::string& path) const { return server.base_url() + path; }

  // The sync lane answers with one picture whose body is `bytes`.
  void serve_picture(const std::string& bytes) {
    // The JSON points the image at the fake server's own URL, so the program has to download
    // `bytes` from the second route before it can save or show them.
    server.on("POST", SYNC_PATH,
              Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                                   url("/r/pic.png") + R"("}]}}]}})"));
    server.on("GET", "/r/pic.png", Reply::text(200, "image/png", bytes));
  }

  // The one saved file's path.
  [[nodiscard]] std::string saved() const {
    // When the count is not one the expectation fails but the test goes on, and an empty gallery
    // gives an empty path, so later checks fail instead of indexing past the end.
    const auto files = sb.files_in(gallery());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : (gallery() / files[0]).string();
  }

  // A gallery file of this age.
  fs::path put(const std::string& name, const std::string& bytes, int age_s) {
    // Written first and then dated back, so the order that gallery --show sorts by is fixed: with
    // ages 10 and 100, the 10-second file is the newer one.
    fs::path path = sb.write(fs::path("Pictures/generated") / name, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return path;
  }

  FakeServer server;
  Sandbox sb;
};

// What follows a path line: a picture drawn the expected way and a line feed.
void expect_drawn(std::string_view drawn, bool kitty) {
  // ASSERT, so the substr arithmetic and ends_with checks below only run on output that ends its
  // last line.
  ASSERT_TRUE(drawn.ends_with("\n"));
  if (kitty) {
    EXPECT_TRUE(drawn.starts_with(KITTY_START)) << drawn.substr(0, 40);
    // At most the last 40 bytes go into the failure message; the min keeps the offset in range
    // when the drawing is shorter.
    EXPECT_TRUE(drawn.ends_with("\x1b\\\n"))
        << drawn.substr(drawn.size() - std::min<size_t>(40, drawn.size()));
  } else {
    // Character art must carry no kitty command at all, not even one mixed into the colours.
    EXPECT_EQ(drawn.find("\x1b_G"), std::string_view::npos);
    EXPECT_NE(drawn.find(ART_COLOUR), std::string_view::npos);
    EXPECT_TRUE(drawn.ends_with(std::string(ART_END) + "\n"));
    // Eight rows: a third of the terminal's 24.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 8);
  }
}

// The four cases cover both drawing methods and the three decoded formats.
TEST_F(Preview, ImageShowsEachFormatUnderItsPath) {
  struct Case {
    const char* name;
    const char* term;
    const std::string& bytes;
    bool kitty;
  } cases[] = {
      {"kitty, PNG", "xterm-kitty", pictures::PNG, true},
      {"kitty, WEBP", "xterm-kitty", pictures::WEBP, true},
      {"character art, JPEG", "xterm-256color", pictures::JPEG, false},
      {"character art, PNG", "xterm-256color", pictures::PNG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because saved() expects exactly one file in the gallery.
    fs::remove_all(gallery());
    sb.env["TERM"] = c.term;
    serve_picture(c.bytes);
    const TerminalRun run =
        run_on_terminal(sb, {"image", "p", "--model", "z-image-turbo"}, Stdout::Terminal);
    EXPECT_EQ(run.status, 0);
    const std::string path = saved();
    // The path line comes first; the drawing is what follows the path and its line feed, hence the
    // +1.
    ASSERT_TRUE(run.terminal.starts_with(path + "\n")) << run.terminal.substr(0, 200);
    expect_drawn(std::string_view(run.terminal).substr(path.size() + 1), c.kitty);
  }
}

// Several pictures: each under its own path, in order.
TEST_F(Preview, ImageShowsEachPictureUnderItsOwnPath) {
  // One reply with two pictures of different formats, each downloaded from its own route.
  server.on(
      "POST", SYNC_PATH,
      Reply::json(200, R"({"output":{"choices":[{"message":{"content":[{"image":")" +
                           url("/r/a.png") + R"("},{"image":")" + url("/r/b.jpg") + R"("}]}}]}})"));
  server.on("GET", "/r/a.png", Reply::text(200, "image/png", pictures::PNG));
  server.on("GET", "/r/b.jpg", Reply::text(200, "image/jpeg", pictures::JPEG));
  const TerminalRun run =
      run_on_terminal(sb, {"image", "p", "--model", "z-image-turbo"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  const auto files = sb.files_in(gallery());
  ASSERT_EQ(files.size(), 2u);
  const std::string first = (gallery() / files[0]).string() + "\n";
  const std::string second = (gallery() / files[1]).string() + "\n";
  // The first file that files_in lists is expected to be printed first.
  ASSERT_TRUE(run.terminal.starts_with(first)) << run.terminal.substr(0, 200);
  const auto at = run.terminal.find(second);
  ASSERT_NE(at, std::string::npos);
  // The first drawing runs from the end of the first path line to the start of the second path
  // line.
  expect_drawn(std::string_view(run.terminal).substr(first.size(), at - first.size()), false);
  expect_drawn(std::string_view(run.terminal).substr(at + second.size()), false);
}

// The default model waits for its task and shows the picture the same way.
TEST_F(Preview, ImageOnTheTaskLaneShowsThePictureToo) {
  // Submitting answers with task t-1; polling it answers SUCCEEDED with the picture, so one poll
  // is enough.
  server.on("POST", GEN_PATH, Reply::json(200, R"({"output":{"task_id":"t-1"}})"));
  server.on("GET", "/api/v1/tasks/t-1",
            Reply::json(200, R"({"output":{"task_id":"t-1","task_status":"SUCCEEDED","choices":[)"
                             R"({"message":{"content":[{"image":")" +
                                 url("/r/pic.png") + R"("}]}}]}})"));
  server.on("GET", "/r/pic.png", Reply::text(200, "image/png", pictures::PNG));
  // No --model, so the default model goes through the task lane above.
  const TerminalRun run = run_on_terminal(sb, {"image", "a fox"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  const std::string path = saved();
  ASSERT_TRUE(run.terminal.starts_with(path + "\n")) << run.terminal.substr(0, 200);
  expect_drawn(std::string_view(run.terminal).substr(path.size() + 1), false);
}

// Each case removes one condition that drawing needs; the output must then be exactly the path
// line and nothing more.
TEST_F(Preview, NothingIsShownWhereItShouldNotBe) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::optional<std::string> term;
    std::optional<std::string> preview_env;
    Stdout stdout_to;
    int columns;
  } cases[] = {
      {"a pipe", {}, "xterm-kitty", std::nullopt, Stdout::Pipe, 80},
      {"--no-preview", {"--no-preview"}, "xterm-kitty", std::nullopt, Stdout::Terminal, 80},
      {"ORVIK_NIMBRA_PREVIEW=0", {}, "xterm-kitty", "0", Stdout::Terminal, 80},
      {"TERM=dumb", {}, "dumb", std::nullopt, Stdout::Terminal, 80},
      {"no TERM", {}, std::nullopt, std::nullopt, Stdout::Terminal, 80},
      {"no size", {}, "xterm-kitty", std::nullopt, Stdout::Terminal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(gallery());
    // Erased before being set, so a case whose TERM is nullopt runs with no TERM at all instead of
    // the previous case's value.
    sb.env.erase("TERM");
    if (c.term) sb.env["TERM"] = *c.term;
    // The same reset for the preview switch, so only the "0" case has it set.
    sb.env.erase("ORVIK_NIMBRA_PREVIEW");
    if (c.preview_env) sb.env["ORVIK_NIMBRA_PREVIEW"] = *c.preview_env;
    serve_picture(pictures::PNG);
    std::vector<std::string> args = {"image", "p", "--model", "z-image-turbo"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // Zero columns stands for a terminal that reports no usable size.
    const TerminalRun run = run_on_terminal(sb, args, c.stdout_to, {.columns = c.columns});
    EXPECT_EQ(run.status, 0);
    const std::string lines = saved() + "\n";
    // On a pipe the path goes to run.out and the terminal stays empty; in every other case
    // standard output is the terminal.
    EXPECT_EQ(c.stdout_to == Stdout::Pipe ? run.out : run.terminal, lines);
    if (c.stdout_to == Stdout::Pipe) {
      EXPECT_EQ(run.terminal, "");
    }
  }
  // JSON is never mixed with pictures.
  fs::remove_all(gallery());
  // A terminal that can draw with kitty still gets nothing but the JSON.
  sb.env["TERM"] = "xterm-kitty";
  const TerminalRun json =
      run_on_terminal(sb, {"image", "p", "--model", "z-image-turbo", "--json"}, Stdout::Terminal);
  // The whole terminal output must be this one JSON line, so any drawing would fail it.
  EXPECT_EQ(json.terminal, R"({"paths":[")" + saved() +
                               R"("],"host":"intl","request_id":null,"usage":null})" + "\n");
}

// The small PNG, claiming 65536×65536 pixels in a header with a right
// checksum.
std::string huge_png() {
  std::string png = pictures::PNG;
  // PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, so
  // width and height are the 4-byte big-endian values at offsets 16 and 20.
  png.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
  // A PNG chunk's CRC covers its type and data: "IHDR" plus 13 data bytes, 17 bytes starting at
  // offset 12.
  const auto* header = reinterpret_cast<const Bytef*>(png.data() + 12);  // "IHDR" and its data
  const uLong crc = ::crc32(0, header, 17);
  // The CRC is stored big-endian right after the data, at 12 + 4 + 13 = 29; i = 0 writes the top
  // byte, crc >> 24.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  return png;
}

// A case marked whole must match the reason exactly; otherwise only its start is fixed, because
// the decoder supplies the rest.
TEST_F(Preview, AFileThatDoesNotDecodeSaysWhy) {
  // The decoders' own words for damage are theirs: only their start is fixed.
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
    bool whole;
  } cases[] = {
      {"no picture", "<html>an error page</html>", "not a PNG, JPEG or WEBP picture", true},
      {"PNG cut short", pictures::PNG.substr(0, 40), "PNG: ", false},
      {"JPEG without its header", pictures::JPEG.substr(0, 3) + "not a marker", "JPEG: ", false},
      {"WEBP cut short", pictures::WEBP.substr(0, 40), "WEBP: the picture data is damaged", true},
      {"huge PNG", huge_png(), "the picture is 65536×65536 pixels, more than can be shown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(gallery());
    serve_picture(c.bytes);
    const TerminalRun run =
        run_on_terminal(sb, {"image", "p", "--model", "z-image-turbo"}, Stdout::Terminal);
    EXPECT_EQ(run.status, 0);
    // The saved path still comes first; the reason takes its place under it, in parentheses.
    const std::string head = saved() + "\n(cannot show: " + c.reason;
    if (c.whole) {
      EXPECT_EQ(run.terminal, head + ")\n");
    } else {
      // Exactly two line feeds, the path line's and the reason line's, so the decoder's words must
      // not break the line.
      EXPECT_TRUE(run.terminal.starts_with(head) && run.terminal.ends_with(")\n") &&
                  std::ranges::count(run.terminal, '\n') == 2)
          << run.terminal;
    }
  }
}

TEST_F(Preview, GalleryShowListsTheNewestPictures) {
  put("old.png", pictures::PNG, 100);
  put("speech.wav", "RIFF", 60);
  const std::string jpeg = put("b.jpg", pictures::JPEG, 50).string();
  put("notes.txt", "not media", 45);
  // It opens like a WEBP, so it counts as a picture, but it cannot be decoded.
  const std::string broken = put("broken.webp", "RIFF....WEBPVP8 damaged", 40).string();
  const std::string video = put("clip.mp4", "video", 30).string();
  const std::string webp = put("a.webp", pictures::WEBP, 10).string();

  // On a pipe: the paths only, the newest three pictures and the video
  // between them.
  const Result piped = sb.run({"gallery", "--show", "3"});
  EXPECT_EQ(piped.status, 0);
  // The count of 3 takes a.webp, broken.webp and b.jpg; clip.mp4 is listed because it falls
  // between them, and notes.txt never is.
  EXPECT_EQ(piped.out, webp + "\n" + video + "\n" + broken + "\n" + jpeg + "\n");
  const Result json = sb.run({"gallery", "--show", "1", "--json"});
  // With a count of 1 only the newest picture is listed, and with --json there is no drawing.
  EXPECT_EQ(json.out, "[\"" + webp + "\"]\n");

  const TerminalRun run = run_on_terminal(sb, {"gallery", "--show", "3"}, Stdout::Terminal);
  EXPECT_EQ(run.status, 0);
  std::string_view rest = run.terminal;
  ASSERT_TRUE(rest.starts_with(webp + "\n")) << rest.substr(0, 200);
  rest.remove_prefix(webp.size() + 1);
  // The video's path is searched with the line feeds around it, so the drawing before it keeps its
  // own final line feed.
  const auto video_at = rest.find("\n" + video + "\n");
  ASSERT_NE(video_at, std::string_view::npos);
  // The +1 keeps the drawing's last line feed, which expect_drawn requires.
  expect_drawn(rest.substr(0, video_at + 1), false);
  // Skips the drawing, the line feed before the video path, the path itself and its own line feed.
  rest.remove_prefix(video_at + 1 + video.size() + 1);
  // A file damaged in its header gets this reason, unlike the cut-short WEBP, which fails later in
  // the picture data.
  const std::string broken_lines = broken + "\n(cannot show: WEBP: the header is damaged)\n";
  ASSERT_TRUE(rest.starts_with(broken_lines)) << rest.substr(0, 200);
  rest.remove_prefix(broken_lines.size());
  ASSERT_TRUE(rest.starts_with(jpeg + "\n"));
  expect_drawn(rest.substr(jpeg.size() + 1), false);

  // Six pictures by default: all four here, and every video and audio.
  const Result all = sb.run({"gallery", "--show"});
  // With only four pictures present, all are listed, along with the audio and the oldest picture,
  // which come after b.jpg; notes.txt is still left out.
  EXPECT_EQ(all.out, webp + "\n" + video + "\n" + broken + "\n" + jpeg + "\n" +
                         (gallery() / "speech.wav").string() + "\n" +
                         (gallery() / "old.png").string() + "\n");
}

// Status 2 and an empty standard output mark a usage error for every bad count.
TEST_F(Preview, GalleryShowTakesACountOfOneOrMore) {
  struct Case {
    const char* value;
    const char* err;
  } cases[] = {
      {"0", "--show takes a count of 1 or more\n"},
      {"-2", "--show takes a count of 1 or more\n"},
      {"six", "--show needs an integer, got \"six\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result r = sb.run({"gallery", "--show", c.value});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace bb
