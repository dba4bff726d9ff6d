#include "progress.hpp"

#include <gtest/gtest.h>

namespace nimbra {
namespace {

TEST(StatusTexts, ByteSizes) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1024 * 1024 - 1, "1023.9 KiB"},
      {13 * 1024 * 1024 / 10, "1.2 MiB"},
      {200LL * 1024 * 1024, "200.0 MiB"},
      {3LL * 1024 * 1024 * 1024 / 2, "1.5 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(byte_size(c.bytes), c.text);
  }
}

TEST(StatusTexts, EveryWait) {
  wire::Progress waited;
  waited.seconds = 12.9;
  EXPECT_EQ(chat_wait_text("qwen3.8-max", waited), "qwen3.8-max · waiting 12 s");
  wire::Progress thinking = waited;
  thinking.thinking = true;
  EXPECT_EQ(chat_wait_text("qwen3.8-max", thinking), "qwen3.8-max · thinking 12 s");
  EXPECT_EQ(request_text("wan2.6-t2i", 240, waited), "wan2.6-t2i · 12 s of 240 s");

  wire::Progress upload;
  upload.seconds = 2;
  upload.sent = 10 * 1024 * 1024;
  upload.send_total = 14 * 1024 * 1024;
  EXPECT_EQ(request_text("qwen-image-edit-max", 240, upload),
            "uploading 10.0 MiB of 14.0 MiB · 5.0 MiB/s");
  wire::Progress small = upload;
  small.sent = 0;
  small.send_total = 64 * 1024 - 1;  // a prompt, not pictures
  EXPECT_EQ(request_text("qwen-image-edit-max", 240, small), "qwen-image-edit-max · 2 s of 240 s");
  EXPECT_EQ(chat_wait_text("qwen3-vl-plus", upload), "uploading 10.0 MiB of 14.0 MiB · 5.0 MiB/s");
  upload.sent = upload.send_total;
  EXPECT_EQ(chat_wait_text("qwen3-vl-plus", upload), "qwen3-vl-plus · waiting 2 s");
  EXPECT_EQ(request_text("qwen-image-edit-max", 240, upload), "qwen-image-edit-max · 2 s of 240 s");

  wire::Progress download;
  download.seconds = 0.5;
  download.received = 512 * 1024;
  EXPECT_EQ(download_text(download, 0, 1), "downloading 512.0 KiB · 1.0 MiB/s");
  download.receive_total = 2 * 1024 * 1024;
  EXPECT_EQ(download_text(download, 1, 3), "downloading 2 of 3 · 512.0 KiB of 2.0 MiB · 1.0 MiB/s");
  download.seconds = 0;
  EXPECT_EQ(download_text(download, 0, 1), "downloading 512.0 KiB of 2.0 MiB · 0 B/s");

  EXPECT_EQ(poll_text("RUNNING", 95, 600, 7), "task RUNNING · 95 s of 600 s · next check in 7 s");
  EXPECT_EQ(poll_text("PENDING", 15, 600, std::nullopt), "task PENDING · 15 s of 600 s · checking");
}

}  // namespace
}  // namespace nimbra
