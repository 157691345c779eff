// The lead bytes of a double-byte code page (932, 936, 949, 950...): in its text, a lead byte
// and the byte after it are one character, and that second byte, the trail byte, may equal an
// ASCII letter or "(" (in code page 932, "ギ" is 83 4D). Every other code page has none.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace zarvo {

class LeadBytes {
 public:
  // ASCII never leads in any code page, and is left out so that the rules' letters, the
  // blanks and the line breaks are always characters of their own.
  constexpr void add_range(std::uint8_t first, std::uint8_t last) {
    for (unsigned byte = std::max(first, kFirstNonAscii); byte <= last; ++byte)
      bits_[byte / 64] |= std::uint64_t{1} << (byte % 64);
  }

  constexpr bool contains(std::uint8_t byte) const {
    return (bits_[byte / 64] >> (byte % 64) & 1) != 0;
  }

  constexpr bool empty() const {
    return std::all_of(bits_.begin(), bits_.end(), [](std::uint64_t bits) { return bits == 0; });
  }

 private:
  static constexpr std::uint8_t kFirstNonAscii = 0x80;
  std::array<std::uint64_t, 4> bits_{};
};

}  // namespace zarvo
