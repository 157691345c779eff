// Test files written byte by byte, and ASCII text as UTF-16 in either byte order (marks are
// the caller's).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zarvo::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int value : values)
    text.push_back(static_cast<char>(value));
  return text;
}

inline std::string utf16le(std::string_view ascii) {
  std::string text;
  for (const char c : ascii)
    text += {c, '\0'};
  return text;
}

inline std::string utf16be(std::string_view ascii) {
  std::string text;
  for (const char c : ascii)
    text += {'\0', c};
  return text;
}

}  // namespace zarvo::testing
