// Image URLs out of any JSON answer: never a crash, only strings.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "input_media.hpp"
#include "orvik/bounded_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read as the program reads answers: bounded in depth and size.
  const auto parsed = bounded_json::parse(text);
  if (!parsed) return 0;
  const auto& answer = *parsed;
  (void)nimbra::choice_image_urls(answer);
  (void)nimbra::is_http_url(text);
  return 0;
}
