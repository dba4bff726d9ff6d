// Picture files of any content through each decoder (PNG, JPEG, WEBP,
// chosen by the first bytes): never a crash, only pixels or a reason.
#include "picture.hpp"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto picture = nimbra::decode_picture(std::span(data, size));
  if (picture && picture->rgba.size() != static_cast<std::size_t>(picture->width) *
                                             static_cast<std::size_t>(picture->height) * 4)
    __builtin_trap();
  return 0;
}
