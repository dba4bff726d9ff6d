/*
 * Tests how downloaded media are saved into a gallery directory and how that directory is listed.
 * save_urls_into streams each URL's body through a Downloader into a sink and gives it the final
 * name nmb-<kind>-<stamp>-<index>.<ext>; every save test runs once per Staging mode, in a
 * subdirectory of its own. The fixture clears a per-process temporary directory before and after
 * each test, and list_gallery is checked for its order and for what it leaves out.
 */
#include "gallery_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace nimbra {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Every entry of a directory, hidden ones included, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class GalleryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; the directory is removed first so leftovers from
    // an earlier run cannot affect the test.
    dir_ = fs::temp_directory_path() / ("nimbra-gallery-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves each URL's body in pieces of `piece` bytes; a URL starting with
  // "fail:" delivers half its body, then fails.
  Downloader fake(std::map<std::string, std::string> bodies, std::size_t piece = 3) {
    // The map is captured by value; at() throws for a URL it lacks, so a download the test does
    // not expect fails the test.
    return [bodies = std::move(bodies), piece](
               std::string_view url, long timeout_s,
               const wire::ByteSink& sink) -> std::expected<void, std::string> {
      // Every download is asked for with a 300-second timeout.
      EXPECT_EQ(timeout_s, 300);
      const std::string& body = bodies.at(std::string(url));
      const bool fail = url.starts_with("fail:");
      // For "0123456789" behind a "fail:" URL, five bytes go out in pieces "012" and "34" before
      // the error.
      const std::size_t end = fail ? body.size() / 2 : body.size();
      // A sink that returns false stops delivery with an error.
      for (std::size_t at = 0; at < end; at += piece)
        if (!sink(std::string_view(body).substr(at, std::min(piece, end - at))))
          return std::unexpected("stopped by the sink");
      if (fail) return std::unexpected("reading result body: connection reset");
      return {};
    };
  }

  // An empty directory of its own below the test's directory.
  fs::path fresh(const std::string& name) const {
    // Each staging mode gets its own directory, so the two rounds of a loop never see each other's
    // files.
    fs::path dir = dir_ / name;
    fs::create_directories(dir);
    return dir;
  }

  fs::path dir_;
};

// A recognised extension at the end of the URL path, query ignored, is lowercased and kept
// whatever the kind; otherwise the kind decides: png for image, mp4 for video, wav for speech.
TEST_F(GalleryStore, ExtensionComesFromThePathPartOrFollowsTheKind) {
  struct Case {
    const char* url;
    const char* kind;
    const char* ext;
  } cases[] = {
      {"https://x/a/B.PNG?sig=1.2.jpg", "image", "png"},
      {"https://x/a.jpeg", "image", "jpeg"},
      {"https://x/a.webp", "video", "webp"},
      {"https://x/a.tiff", "image", "png"},
      {"https://x/noext", "image", "png"},
      {"https://x/clip?ext=.mp3", "video", "mp4"},
      {"https://x/voice", "speech", "wav"},
      {"https://x/voice.MP3", "speech", "mp3"},
      {"gif", "image", "gif"},  // no dot: the whole text is the candidate
      {"https://x/a.mp4", "other", "mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(artifact_extension(c.url, c.kind), c.ext);
  }
  // Kind, stamp, index and extension are joined in that order.
  EXPECT_EQ(artifact_name("image", 1700000000123, 2, "png"), "nmb-image-1700000000123-2.png");
}

constexpr std::pair<Staging, const char*> STAGINGS[] = {{Staging::Unnamed, "unnamed file"},
                                                        {Staging::HiddenName, "hidden name"}};

TEST_F(GalleryStore, SavesEachUrlUnderItsIndexWithOneTimeStamp) {
  for (const auto& [staging, label] : STAGINGS) {
    SCOPED_TRACE(label);
    const fs::path dir = fresh(label);
    // "b.JPG?x=y" gives "jpg" and "u/c" has no extension, so it gets "png"; all three share stamp
    // 42 with indexes 0 to 2.
    const std::vector<std::string> urls = {"u/a.png", "u/b.JPG?x=y", "u/c"};
    const auto saved = save_urls_into(
        dir, urls, "image", 42,
        fake({{"u/a.png", "alpha"}, {"u/b.JPG?x=y", "bravo!"}, {"u/c", "c"}}), staging);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(*saved, (std::vector<std::string>{(dir / "nmb-image-42-0.png").string(),
                                                (dir / "nmb-image-42-1.jpg").string(),
                                                (dir / "nmb-image-42-2.png").string()}));
    EXPECT_EQ(slurp(dir / "nmb-image-42-0.png"), "alpha");
    EXPECT_EQ(slurp(dir / "nmb-image-42-1.jpg"), "bravo!");
    EXPECT_EQ(slurp(dir / "nmb-image-42-2.png"), "c");
    // Three entries only: whatever the staging used is gone.
    EXPECT_EQ(entries(dir).size(), 3u);  // no temporary file left
    // Readable and writable as the umask allows, like any new file.
    std::ofstream(dir_ / "plain") << "x";
    // Compared with a plain file made just now, so the saved file's mode follows the umask rather
    // than a fixed value.
    EXPECT_EQ(fs::status(dir / "nmb-image-42-0.png").permissions(),
              fs::status(dir_ / "plain").permissions());
  }
}

// Nothing under a final name, and nothing the listing shows, until the
// body is whole.
TEST_F(GalleryStore, NothingListedWhileABodyIsWritten) {
  for (const auto& [staging, label] : STAGINGS) {
    SCOPED_TRACE(label);
    const fs::path dir = fresh(label);
    std::vector<std::string> during;
    // Delivers part of the body, looks at the directory in the middle of the download, then
    // delivers the rest.
    const Downloader peek = [&](std::string_view, long,
                                const wire::ByteSink& sink) -> std::expected<void, std::string> {
      if (!sink("half")) return std::unexpected("stopped");
      during = entries(dir);
      EXPECT_EQ(list_gallery(dir).value(), std::vector<std::string>{});
      if (!sink(" and the rest")) return std::unexpected("stopped");
      return {};
    };
    const auto saved = save_urls_into(dir, {"a.png"}, "image", 3, peek, staging);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // Unnamed staging shows no entry while writing; HiddenName shows one
    // ".nmb-image-3-0.png.<...>.part" entry, which the listing still leaves out.
    if (staging == Staging::Unnamed) {
      EXPECT_EQ(during, std::vector<std::string>{});
    } else {
      ASSERT_EQ(during.size(), 1u);
      EXPECT_TRUE(during[0].starts_with(".nmb-image-3-0.png.") && during[0].ends_with(".part"))
          << during[0];
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{"nmb-image-3-0.png"});
    EXPECT_EQ(slurp(dir / "nmb-image-3-0.png"), "half and the rest");
  }
}

// A save never replaces anything: a taken name (a file, a directory, even
// a dangling link) moves the save to the next millisecond, and the later
// indexes of the call follow it.
TEST_F(GalleryStore, TakenNamesMoveToTheNextMillisecond) {
  for (const auto& [staging, label] : STAGINGS) {
    SCOPED_TRACE(label);
    const fs::path dir = fresh(label);
    // Trace: index 0 at 5 is a file and at 6 a directory, so it lands at 7, where only a ".jpg"
    // exists; index 1 at 7 meets the dangling link and moves to 8, and index 2 stays at 8.
    std::ofstream(dir / "nmb-image-5-0.png") << "an older picture";
    fs::create_directories(dir / "nmb-image-6-0.png");
    fs::create_symlink("/nonexistent", dir / "nmb-image-7-1.png");
    std::ofstream(dir / "nmb-image-7-0.jpg") << "another extension";
    const auto saved =
        save_urls_into(dir, {"a.png", "b.png", "c.png"}, "image", 5,
                       fake({{"a.png", "a"}, {"b.png", "b"}, {"c.png", "c"}}), staging);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(*saved, (std::vector<std::string>{(dir / "nmb-image-7-0.png").string(),
                                                (dir / "nmb-image-8-1.png").string(),
                                                (dir / "nmb-image-8-2.png").string()}));
    EXPECT_EQ(slurp(dir / "nmb-image-5-0.png"), "an older picture");
    EXPECT_EQ(slurp(dir / "nmb-image-7-0.jpg"), "another extension");
    EXPECT_TRUE(fs::is_symlink(dir / "nmb-image-7-1.png"));
    EXPECT_EQ(slurp(dir / "nmb-image-7-0.png"), "a");
    EXPECT_EQ(slurp(dir / "nmb-image-8-2.png"), "c");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"nmb-image-5-0.png", "nmb-image-6-0.png",
                                                      "nmb-image-7-0.jpg", "nmb-image-7-0.png",
                                                      "nmb-image-7-1.png", "nmb-image-8-1.png",
                                                      "nmb-image-8-2.png"}));
  }
}

// "ok.mp4" is saved first; "fail:x.mp4" breaks after five bytes and leaves nothing; "never.mp4" is
// absent from the fake, so at() would throw had the save gone on to it.
TEST_F(GalleryStore, AFailedDownloadLeavesNoPartialFileButKeepsEarlierOnes) {
  for (const auto& [staging, label] : STAGINGS) {
    SCOPED_TRACE(label);
    const fs::path dir = fresh(label);
    std::ofstream(dir / "nmb-video-7-1.mp4") << "an older file of the same name";
    const auto saved =
        save_urls_into(dir, {"ok.mp4", "fail:x.mp4", "never.mp4"}, "video", 7,
                       fake({{"ok.mp4", "first"}, {"fail:x.mp4", "0123456789"}}), staging);
    ASSERT_FALSE(saved.has_value());
    // The downloader's message is passed through unchanged, as a runtime error.
    EXPECT_EQ(saved.error().kind, CommandError::Kind::Runtime);
    EXPECT_EQ(saved.error().message, "reading result body: connection reset");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"nmb-video-7-0.mp4", "nmb-video-7-1.mp4"}));
    EXPECT_EQ(slurp(dir / "nmb-video-7-0.mp4"), "first");
    // The file that was there keeps its content: nothing half-written replaced it.
    EXPECT_EQ(slurp(dir / "nmb-video-7-1.mp4"), "an older file of the same name");
  }
}

TEST_F(GalleryStore, AFileThatCannotBeWrittenIsReported) {
  for (const auto& [staging, label] : STAGINGS) {
    SCOPED_TRACE(label);
    const fs::path dir = fresh(label);
    const fs::path missing = dir / "gone";
    const auto saved =
        save_urls_into(missing, {"a.wav"}, "speech", 1, fake({{"a.wav", "x"}}), staging);
    ASSERT_FALSE(saved.has_value());
    // The message names the final file name, not any staging name.
    EXPECT_EQ(saved.error().message, "cannot write " + (missing / "nmb-speech-1-0.wav").string() +
                                         ": No such file or directory");

    // The directory goes away while the body arrives: the body is written,
    // naming it fails, and no temporary file stays.
    const fs::path doomed = dir / "doomed";
    fs::create_directories(doomed);
    // Delivers one byte, then deletes everything in the directory, a staged file included, and the
    // directory itself.
    const Downloader vanish = [&](std::string_view, long,
                                  const wire::ByteSink& sink) -> std::expected<void, std::string> {
      if (!sink("x")) return std::unexpected("stopped");
      for (const auto& entry : fs::directory_iterator(doomed)) fs::remove(entry.path());
      fs::remove(doomed);
      return {};
    };
    const auto lost = save_urls_into(doomed, {"a.png"}, "image", 1, vanish, staging);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().message, "cannot write " + (doomed / "nmb-image-1-0.png").string() +
                                        ": No such file or directory");
    // Neither "gone" nor "doomed" exists, and nothing was left behind.
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
  }
}

TEST_F(GalleryStore, SaveUrlsNeedsUrlsAndHome) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  // An empty URL list fails with this message before anything else is tried.
  EXPECT_EQ(save_urls({}, "image").error().message, "the platform returned no media");
  ::unsetenv("HOME");
  // The HOME error comes back instead of any connection error.
  EXPECT_EQ(save_urls({"http://127.0.0.1:1/a.png"}, "image").error().message, "HOME unset");
  EXPECT_EQ(gallery_dir().error().message, "HOME unset");
  ::setenv("HOME", "/some/home", 1);
  // The gallery is HOME/Pictures/generated.
  EXPECT_EQ(gallery_dir().value(), fs::path("/some/home/Pictures/generated"));
  // HOME was changed directly rather than through a scoped helper, so its old value or absence is
  // put back by hand.
  if (home != nullptr)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// Only regular files are listed: the subdirectory and both symlinks, even the one to a regular
// file, are left out. Hidden files are listed unless they have the shape a hidden-name save
// leaves, a leading "." and a ".part" end.
TEST_F(GalleryStore, ListingIsNewestFirstStableAndRegularFilesOnly) {
  const auto at = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    int age_s;
  } files[] = {{"old.png", 30},
               {"tie-a.png", 10},
               {"new.mp4", 0},
               {"tie-b.png", 10},
               {".hidden", 20},
               // What a save killed while writing under a hidden name leaves: never
               // listed. Names only like it are.
               {".nmb-image-1-0.png.Ab12Cd.part", 5},
               {".nmb-image-1-0.png", 40},
               {"nmb-x.part", 50}};
  // Every modification time is set from one instant, so the ages alone decide the order.
  for (const auto& f : files) {
    std::ofstream(dir_ / f.name) << f.name;
    fs::last_write_time(dir_ / f.name, at - std::chrono::seconds(f.age_s));
  }
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "deep.png") << "x";
  fs::create_symlink(dir_ / "new.mp4", dir_ / "link.mp4");
  fs::create_symlink(dir_ / "sub", dir_ / "link-dir");

  // Ties keep the order of the directory listing itself.
  std::vector<std::string> ties;
  // Both tie files are ten seconds old; their expected order is taken from the directory iteration
  // itself.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("tie-")) ties.push_back((dir_ / name).string());
  }
  const auto listed = list_gallery(dir_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{
                         (dir_ / "new.mp4").string(), ties[0], ties[1], (dir_ / ".hidden").string(),
                         (dir_ / "old.png").string(), (dir_ / ".nmb-image-1-0.png").string(),
                         (dir_ / "nmb-x.part").string()}));

  // A missing directory lists as empty, not as an error, while a path that is a file gives "Not a
  // directory".
  EXPECT_TRUE(list_gallery(dir_ / "absent").value().empty());
  const auto not_dir = list_gallery(dir_ / "old.png");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message,
            "cannot read " + (dir_ / "old.png").string() + ": Not a directory");
}

}  // namespace
}  // namespace nimbra
