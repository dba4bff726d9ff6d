/*
 * Walks a parsed value one pointer token at a time, undoing the "~1" and "~0" escapes in each
 * token and stepping into an object by key or an array by decimal index. Any token that does not
 * fit the value at hand ends the walk with nullptr. string_at and or_null are built on at, so all
 * three follow the same rules.
 */
#include "orvik/json_pointer.hpp"

#include <string>

namespace json_pointer {

using Json = nlohmann::ordered_json;

const Json* at(const Json& value, std::string_view pointer) {
  const Json* here = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    std::string token(pointer.substr(0, end));
    // The rest keeps its leading "/" for the next pass to check: "/a/b" gives the token "a", then
    // "/b"; the empty pointer names the whole value.
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    // RFC 6901 escapes: "~1" is "/", "~0" is "~".
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      // After a replacement, i stands on the one new character and ++i steps past it, so "~01"
      // becomes "~1", never "/".
      if (i + 1 < token.size() && token[i + 1] == '1')
        token.replace(i, 2, "/");
      else if (i + 1 < token.size() && token[i + 1] == '0')
        token.replace(i, 2, "~");
    }
    if (here->is_object()) {
      const auto it = here->find(token);
      if (it == here->end()) return nullptr;
      here = &*it;
    } else if (here->is_array()) {
      // Leading zeros, non-digits and more than 18 digits are rejected, so stoull can neither
      // throw nor overflow; "-" is missing too.
      if (token.empty() || (token.size() > 1 && token.front() == '0') ||
          token.find_first_not_of("0123456789") != std::string::npos || token.size() > 18)
        return nullptr;
      const auto index = std::stoull(token);
      if (index >= here->size()) return nullptr;
      here = &(*here)[index];
    } else {
      return nullptr;
    }
  }
  return here;
}

const std::string* string_at(const Json& value, std::string_view pointer) {
  const Json* here = at(value, pointer);
  return here != nullptr && here->is_string() ? here->get_ptr<const std::string*>() : nullptr;
}

Json or_null(const Json& value, std::string_view pointer) {
  const Json* here = at(value, pointer);
  return here != nullptr ? *here : Json(nullptr);
}

}  // namespace json_pointer
