/*
 * Detects the byte-order mark at the head of a file, gives each encoding its mark and unit width,
 * and flips UTF-16 units between big-endian and the machine's order.
 */
#include "text/text_format.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace zarvo {
namespace {

static_assert(std::endian::native == std::endian::little,
              "UTF-16 LE text is processed in place as the machine's own char16_t");

constexpr std::array<std::byte, 3> kUtf8Mark{std::byte{0xEF}, std::byte{0xBB}, std::byte{0xBF}};
constexpr std::array<std::byte, 2> kUtf16LeMark{std::byte{0xFF}, std::byte{0xFE}};
constexpr std::array<std::byte, 2> kUtf16BeMark{std::byte{0xFE}, std::byte{0xFF}};

// A head shorter than the mark never matches, so a two-byte head EF BB is read as 8-bit text.
bool starts_with(std::span<const std::byte> head, std::span<const std::byte> mark) {
  return head.size() >= mark.size() && std::equal(mark.begin(), mark.end(), head.begin());
}

}  // namespace

// The three marks share no prefix, so the order of the tests only fixes which is tried first; the
// returned length is the number of head bytes to skip.
DetectedEncoding detect_encoding(std::span<const std::byte> head) {
  if (starts_with(head, kUtf8Mark)) return {Encoding::utf8, kUtf8Mark.size()};
  if (starts_with(head, kUtf16LeMark)) return {Encoding::utf16le, kUtf16LeMark.size()};
  if (starts_with(head, kUtf16BeMark)) return {Encoding::utf16be, kUtf16BeMark.size()};
  return {Encoding::ansi, 0};
}

std::span<const std::byte> mark_of(Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8:
      return kUtf8Mark;
    case Encoding::utf16le:
      return kUtf16LeMark;
    case Encoding::utf16be:
      return kUtf16BeMark;
    case Encoding::ansi:
      break;
  }
  // Reached only for 8-bit text, which gets an empty mark.
  return {};
}

std::size_t unit_size(Encoding encoding) {
  return encoding == Encoding::utf16le || encoding == Encoding::utf16be ? 2 : 1;
}

bool is_big_endian(Encoding encoding) {
  return encoding == Encoding::utf16be;
}

void swap_byte_order(std::span<char16_t> units) {
  // The unit is promoted to int, so the bits shifted above 16 are dropped by the cast: 0x1234
  // becomes 0x3412.
  for (char16_t& unit : units)
    unit = static_cast<char16_t>((unit << 8) | (unit >> 8));
}

}  // namespace zarvo
