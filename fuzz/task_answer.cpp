// Task answers: the readers behind the task reports take any JSON without a
// crash, and the submission report either prints or fails with a message.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "input_media.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/json_pointer.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reports print; keep the fuzzer's own output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read as the program reads answers: bounded in depth and size.
  const auto parsed = bounded_json::parse(text);
  if (!parsed) return 0;
  const auto& answer = *parsed;
  for (const char* pointer : {"/output/task_id", "/output/task_status", "/output/code",
                              "/output/message", "/output/video_url", "/output/results",
                              "/output/choices", "/usage", "/request_id", "", "/", "~", "/a~2"}) {
    (void)json_pointer::at(answer, pointer);
    (void)json_pointer::string_at(answer, pointer);
    (void)json_pointer::or_null(answer, pointer);
  }
  for (const bool json : {false, true}) {
    const auto reported = nimbra::report_submit(answer, "wan2.6-t2v", "intl", json);
    if (!reported && reported.error().message.empty()) std::abort();
  }
  return 0;
}
