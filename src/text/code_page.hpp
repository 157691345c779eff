// Text without a byte-order mark is in the system's code page. The rules work on its bytes in
// every code page, so that every byte that they do not change comes back as it was; a
// double-byte code page only tells them, through its lead bytes, where its characters begin.
#pragma once

#include "core/lead_bytes.hpp"

namespace zarvo {

// What the system's code page asks of the rewrite of text without a mark.
struct AnsiCodePage {
  // Those of a double-byte code page (932, 936, 949, 950...); none for the other code pages.
  LeadBytes lead_bytes = {};
  // Code page 65001: the text is UTF-8, rewritten byte for byte, and gains the mark EF BB BF.
  bool is_utf8 = false;
};

}  // namespace zarvo
