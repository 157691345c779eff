// Text without a byte-order mark is in the system's code page. Most code pages give every byte
// a character of its own, so the rules can work on the bytes. A double-byte code page (932,
// 936, 949, 950...) cannot: its second bytes can equal "M" or "(" (in code page 932, "ギ" is
// 83 4D), so its text is decoded for the rules and encoded back. The platform supplies the
// conversion; the stream stays free of it.
#pragma once

#include <cstdint>
#include <span>

#include "core/unit_buffer.hpp"

namespace zarvo {

class TextCodec {
 public:
  virtual ~TextCodec() = default;
  // Appends the characters of `bytes`, which never end inside a character. Never fails: bytes
  // that are no character become whatever the code page makes of them.
  virtual void decode(std::span<const std::uint8_t> bytes, UnitBuffer<char16_t>& text) const = 0;
  // Appends the bytes of `text`; a character that the code page cannot hold becomes its closest
  // or its default character.
  virtual void encode(std::span<const char16_t> text, UnitBuffer<std::uint8_t>& bytes) const = 0;
};

// What the system's code page asks of the rewrite of text without a mark.
struct AnsiCodePage {
  // Set for a double-byte code page. Without it, the text is rewritten byte for byte.
  const TextCodec* codec = nullptr;
  // Code page 65001: the text is UTF-8, rewritten byte for byte, and gains the mark EF BB BF.
  bool is_utf8 = false;
};

}  // namespace zarvo
