// How an NC file's bytes are text: the byte-order mark that names the encoding, and the width
// and byte order of its code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

enum class Encoding {
  ansi,     // no mark: the 8-bit code page, byte for byte
  utf8,     // EF BB BF
  utf16le,  // FF FE
  utf16be,  // FE FF
};

struct DetectedEncoding {
  Encoding encoding;
  std::size_t mark_length;
};

// The longest mark, and so the number of bytes that detect_encoding needs to see.
inline constexpr std::size_t kLongestMark = 3;

// The mark alone decides, tested in the order UTF-8, UTF-16 LE, UTF-16 BE; a file that merely
// begins like a mark, or has none, is 8-bit text.
DetectedEncoding detect_encoding(std::span<const std::byte> head);

// The mark written before the text; none for 8-bit text.
std::span<const std::byte> mark_of(Encoding encoding);

// Width of one code unit in bytes.
std::size_t unit_size(Encoding encoding);

bool is_big_endian(Encoding encoding);

// Reverses the bytes of each unit: UTF-16 BE to the machine's order and back.
void swap_byte_order(std::span<char16_t> units);

}  // namespace zarvo
