// The gallery page for a known gallery, text for text; and the relative
// links it is made of.
#include "gallery_page.hpp"

#include <gtest/gtest.h>

namespace nimbra {
namespace {

// Of the five entries only the three media files are shown: the page's own index.html and
// notes.txt are left out, "sub/../" collapses to the page's directory, and the items are ordered
// by time, newest first.
TEST(GalleryPage, ListsTheMediaNewestFirstWithTheirNotesEscaped) {
  const std::vector<GalleryEntry> entries = {
      {"/g/nmb-image-2-0.png", 1797000000},
      {"/g/clip one.mp4", 1796999940},
      {"/g/index.html", 1796999900},
      {"/g/notes.txt", 1796999000},
      {"/g/sub/../nmb-speech-1-0.wav", 1796990000},
  };
  // Only the picture has a saved note, so only its item carries the model and prompt paragraphs.
  const NoteLookup notes = [](const std::string& path) -> std::optional<SavedNote> {
    if (path != "/g/nmb-image-2-0.png") return std::nullopt;
    return SavedNote{"wan2.6-t2i", "<script>alert(1)</script> & \"fox\""};
  };
  const std::string page = gallery_page(entries, "/g/index.html", notes);
  EXPECT_TRUE(
      page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
                       "charset=\"utf-8\">\n" +
                       std::string(PAGE_MARKER) + "\n"));
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("http"), std::string::npos);
  // The note's script tag appears only in escaped form.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  const auto body = page.find("<body>\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(page.substr(body), R"(<body>
<h1>Gallery</h1>
<p class="when">3 files, newest first.</p>
<ul>
<li class="picture">
<a href="nmb-image-2-0.png"><img src="nmb-image-2-0.png" alt="nmb-image-2-0.png" loading="lazy"></a>
<p><a href="nmb-image-2-0.png">nmb-image-2-0.png</a></p>
<p class="when">2026-12-11 14:40 UTC · picture</p>
<p class="model">wan2.6-t2i</p>
<p class="prompt">&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;fox&quot;</p>
</li>
<li class="video">
<video src="clip%20one.mp4" controls preload="metadata"></video>
<p><a href="clip%20one.mp4">clip one.mp4</a></p>
<p class="when">2026-12-11 14:39 UTC · video</p>
</li>
<li class="audio">
<audio src="nmb-speech-1-0.wav" controls preload="none"></audio>
<p><a href="nmb-speech-1-0.wav">nmb-speech-1-0.wav</a></p>
<p class="when">2026-12-11 11:53 UTC · audio</p>
</li>
</ul>
</body>
</html>
)");
  // With no entries and an empty lookup, the page says the gallery is empty instead of listing
  // anything.
  const std::string empty = gallery_page({}, "/g/index.html", {});
  EXPECT_TRUE(
      empty.ends_with("<h1>Gallery</h1>\n<p>The gallery is empty.</p>\n</body>\n</html>\n"));
}

// A link climbs from the page's directory with ".." where needed and percent-encodes space, "#",
// "?", ":", quotes, "<", "&", ">" and every UTF-8 byte of a non-ASCII letter, so
// "javascript:x.png" cannot be read as a scheme.
TEST(GalleryPage, LinksAreRelativeAndPercentEncoded) {
  struct Case {
    const char* file;
    const char* page_dir;
    const char* link;
  } cases[] = {
      {"/g/a.png", "/g", "a.png"},
      {"/home/u/Pictures/generated/a.png", "/home/u/site", "../Pictures/generated/a.png"},
      {"/g/a b#c?d.png", "/g", "a%20b%23c%3Fd.png"},
      {"/g/javascript:x.png", "/g", "javascript%3Ax.png"},
      {"/g/\"quote\"<&>.png", "/g", "%22quote%22%3C%26%3E.png"},
      {"/g/ü.png", "/g", "%C3%BC.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(relative_link(c.file, c.page_dir), c.link);
  }
}

}  // namespace
}  // namespace nimbra
