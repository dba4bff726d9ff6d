// gallery --html: the page of a known gallery (what it lists, in which
// order, linked how), written whole, replacing only its own earlier
// version; --open runs xdg-open when there is a display.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace bb {
namespace {

class GalleryHtml : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path dir() const { return sb.home() / "Pictures" / "generated"; }

  void put(const std::string& name, int age_s) {
    const fs::path path = sb.write(fs::path("Pictures/generated") / name, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  // A small gallery: three kinds of media and a file that is none.
  void fill() {
    put("nmb-image-3-0.png", 10);
    put("nmb-image-3-1.webp", 12);
    put("vorl clip.mp4", 20);
    put("notes.txt", 30);
    put("nmb-speech-2-0.wav", 40);
    put("nmb-image-1-0.jpg", 50);
  }

  Sandbox sb;
};

// What a page lists: each item's kind and the link of its media.
std::vector<std::string> listed(const std::string& page) {
  static const std::regex ITEM(
      R"re(<li class="([a-z]+)">\n(?:<a href|<video src|<audio src)="([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ITEM); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

TEST_F(GalleryHtml, WritesThePageOfTheGalleryAndPrintsItsPath) {
  fill();
  const Result r = sb.run({"gallery", "--html"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const fs::path page = dir() / "index.html";
  EXPECT_EQ(r.out, page.string() + "\n");
  const std::vector<std::string> want = {
      "picture nmb-image-3-0.png", "picture nmb-image-3-1.webp", "video vorl%20clip.mp4",
      "audio nmb-speech-2-0.wav",  "picture nmb-image-1-0.jpg",
  };
  EXPECT_EQ(listed(read_file(page)), want);
  EXPECT_NE(read_file(page).find("loading=\"lazy\""), std::string::npos);

  // Again, newer files since: the earlier page is replaced, never listed.
  put("nmb-image-4-0.png", 0);
  const Result again = sb.run({"gallery", "--html"});
  EXPECT_EQ(again.status, 0);
  const auto relisted = listed(read_file(page));
  ASSERT_EQ(relisted.size(), want.size() + 1);
  EXPECT_EQ(relisted.front(), "picture nmb-image-4-0.png");
  // Nothing but the page is added to the gallery.
  EXPECT_EQ(sb.entries_in(dir()).size(), 8u);
}

TEST_F(GalleryHtml, APageElsewhereLinksBackRelatively) {
  fill();
  fs::create_directories(sb.home() / "site");
  const Result r = sb.run({"gallery", "--html", (sb.home() / "site" / "g.html").string()});
  EXPECT_EQ(r.status, 0);
  const auto items = listed(read_file(sb.home() / "site" / "g.html"));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], "picture ../Pictures/generated/nmb-image-3-0.png");
  EXPECT_EQ(sb.entries_in(sb.home() / "site"), std::vector<std::string>{"g.html"});
}

TEST_F(GalleryHtml, NeverReplacesAnotherFile) {
  fill();
  const fs::path other = sb.write("mine.html", "<p>my own page</p>");
  const Result r = sb.run({"gallery", "--html", other.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvik-nimbra: " + other.string() +
                       " exists and is not a gallery page — not replaced\n");
  EXPECT_EQ(read_file(other), "<p>my own page</p>");
  const Result missing = sb.run({"gallery", "--html", (sb.home() / "no" / "p.html").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "orvik-nimbra: cannot write " + (sb.home() / "no" / "p.html").string() +
                             ": No such file or directory\n");
  // No temporary file is left behind.
  EXPECT_EQ(sb.entries_in(sb.home()), (std::vector<std::string>{"Pictures", "mine.html"}));
}

TEST_F(GalleryHtml, OpenRunsXdgOpenWithoutTheKeysWhenThereIsADisplay) {
  const fs::path log = sb.home() / "opened";
  sb.write("bin/xdg-open",
           "#!/bin/sh\necho \"$@\" >> " + log.string() + "\nenv | grep -c DASHSCOPE_ >> " +
               log.string() + "\nexit 0\n",
           0755);
  sb.env["PATH"] = (sb.home() / "bin").string() + ":" + sb.env["PATH"];
  sb.env["DASHSCOPE_API_KEY"] = "sk-never-passed-on";
  const std::string page = (dir() / "index.html").string();

  const Result headless = sb.run({"gallery", "--html", "--open"});
  EXPECT_EQ(headless.status, 0);
  EXPECT_EQ(headless.out, page + "\n");
  EXPECT_FALSE(fs::exists(log));

  sb.env["DISPLAY"] = ":7";
  const Result r = sb.run({"gallery", "--html", "--open"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, page + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(log), page + "\n0\n");
}

}  // namespace
}  // namespace bb
