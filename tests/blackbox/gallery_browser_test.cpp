// The gallery page in a real browser (Debian's chromium, headless): every
// picture loads, a name holding markup shows as text and runs nothing, and
// a screenshot is kept in the build folder. The page passes tidy's check
// for errors. Skipped where chromium or tidy is not installed. Chromium
// takes a second or two to start: these cases stay out of memcheck.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../common/pictures.hpp"
#include "harness.hpp"

namespace bb {
namespace {

constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr const char* TIDY = "/usr/bin/tidy";
// A name that would run a script if the page pasted it in as markup.
constexpr const char* HOSTILE_NAME = "fox <script>window.injected=1<!--.png";

// The test's own check, added to a copy of the page: once every picture
// has finished (or after five seconds of virtual time), it writes what it
// found into the page, where --dump-dom shows it.
constexpr std::string_view CHECK_SCRIPT = R"(<script>
let tries = 0;
function check() {
  const images = [...document.images];
  if (images.some(i => !i.complete) && ++tries < 50) { setTimeout(check, 100); return; }
  const out = document.createElement("pre");
  out.id = "check";
  out.textContent = "images=" + images.length +
      " loaded=" + images.filter(i => i.naturalWidth > 0).length +
      " scripts=" + document.scripts.length +
      " injected=" + (window.injected !== undefined) +
      " shown=" + document.body.innerText.includes("<script>window.injected=1<!--");
  document.body.append(out);
}
check();
</script>
)";

// A second of silence as 8 kHz 8-bit mono WAV.
std::string wav() {
  std::string data(8000, '\x80');
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  return "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(data.size(), 4) + data;
}

class GalleryBrowserNoMemcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : std::initializer_list<std::pair<std::string, std::string>>{
             {"nmb-image-1-0.png", pictures::PNG},
             {"nmb-image-2-0.jpg", pictures::JPEG},
             {"nmb-image-3-0.webp", pictures::WEBP},
             {HOSTILE_NAME, pictures::PNG},
             {"nmb-video-4-0.mp4", "not really a video"},
             {"nmb-speech-5-0.wav", wav()}})
      sb.write(fs::path("Pictures/generated") / name, bytes);
    const Result r = sb.run({"gallery", "--html"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  [[nodiscard]] fs::path page() const { return sb.home() / "Pictures/generated/index.html"; }

  // Chromium, headless, on a file of the gallery.
  [[nodiscard]] Result chromium(const std::vector<std::string>& args, const fs::path& file) const {
    std::vector<std::string> all = {"--headless",
                                    "--disable-gpu",
                                    "--no-sandbox",
                                    "--user-data-dir=" + (sb.root() / "chromium").string(),
                                    "--window-size=1280,900",
                                    "--virtual-time-budget=5000"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("file://" + file.string());
    return sb.run_program(CHROMIUM, all);
  }

  Sandbox sb;
};

TEST_F(GalleryBrowserNoMemcheck, EveryPictureLoadsAndNoNameRunsAsScript) {
  if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium is not installed";
  std::string checked = read_file(page());
  const auto end = checked.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  checked.insert(end, CHECK_SCRIPT);
  const fs::path copy = sb.write("Pictures/generated/.check.html", checked);
  const Result dom = chromium({"--dump-dom"}, copy);
  EXPECT_EQ(dom.status, 0) << dom.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(dom.out, found, std::regex(R"(<pre id="check">([^<]*)</pre>)")))
      << dom.out.substr(0, 2000);
  EXPECT_EQ(found[1].str(), "images=4 loaded=4 scripts=1 injected=false shown=true");

  // Kept for a person to look at.
  const fs::path artifacts = fs::path(nimbra_binary()).parent_path().parent_path() / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "gallery-page.png";
  fs::remove(shot);
  const Result screenshot = chromium({"--screenshot=" + shot.string()}, page());
  EXPECT_EQ(screenshot.status, 0) << screenshot.err;
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(GalleryBrowserNoMemcheck, ThePagePassesTidysCheckForErrors) {
  if (!fs::exists(TIDY)) GTEST_SKIP() << "tidy is not installed";
  const Result tidy = sb.run_program(TIDY, {"-errors", "-quiet", page().string()});
  // 0: clean; 1: warnings only (tidy 5.6 does not know loading="lazy"); 2: errors.
  EXPECT_LT(tidy.status, 2) << tidy.err;
  EXPECT_EQ(tidy.err.find("Error:"), std::string::npos) << tidy.err;
}

}  // namespace
}  // namespace bb
