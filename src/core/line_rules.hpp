// The three line rules, on one line's code units. Every character they test, insert or trim is
// ASCII, and no unit of a multi-unit character of UTF-8 or UTF-16 is, so working on the file's
// own units is exact for single-byte code pages, UTF-8 and UTF-16 alike. The second byte of a
// double-byte code page's character can be ASCII: there the rules look at the line with such
// bytes masked (TrailByteMask) and copy from the line itself, so that every byte that they do
// not change comes back as it was.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lead_bytes.hpp"
#include "core/scan.hpp"
#include "core/unit_buffer.hpp"

namespace zarvo {

template <CodeUnit Unit, std::size_t N>
constexpr std::array<Unit, N - 1> ascii(const char (&text)[N]) {
  std::array<Unit, N - 1> units{};
  for (std::size_t i = 0; i + 1 < N; ++i)
    units[i] = static_cast<Unit>(text[i]);
  return units;
}

template <CodeUnit Unit>
struct Literals {
  static constexpr auto kM03 = ascii<Unit>("M03");
  static constexpr auto kM04 = ascii<Unit>("M04");
  static constexpr auto kPptable = ascii<Unit>("PPTABLE");
  static constexpr auto kFirstBlock = ascii<Unit>("N1 G49  G80  G40  G17\r\n");
  static constexpr auto kSecondBlock = ascii<Unit>("N2 G00  G55  G90\r\n");
  static constexpr auto kLineEnd = ascii<Unit>("\r\n");
  static constexpr Unit kParenthesis = '(';
};

template <CodeUnit Unit, std::size_t N>
bool contains(std::span<const Unit> text, const std::array<Unit, N>& pattern) {
  if (text.size() < N) return false;
  // Behind the last place where the pattern fits.
  const Unit* const stop = text.data() + (text.size() - N + 1);
  for (const Unit* p = text.data(); (p = find_unit(p, stop, pattern[0])) != stop; ++p) {
    if (std::equal(pattern.begin() + 1, pattern.end(), p + 1)) return true;
  }
  return false;
}

// Removes U+0000 to U+0020 (blank, tab and the other control characters) from both ends.
template <CodeUnit Unit>
std::span<const Unit> trim(std::span<const Unit> text) {
  const auto is_blank = [](Unit unit) { return unit <= 0x20; };
  const auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  const auto last = std::find_if_not(text.rbegin(), std::reverse_iterator(first), is_blank).base();
  return {first, last};
}

// Every "M03", in either letter case, becomes "M04"; scanning on behind each one. The matches
// are looked for in `seen`, as long as `text`, and everything else is copied from `text`.
template <CodeUnit Unit>
void append_with_m04(std::span<const Unit> text, const Unit* seen, UnitBuffer<Unit>& out) {
  const std::size_t size = text.size();
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 3 <= size;) {
    if ((seen[i] == 'M' || seen[i] == 'm') && seen[i + 1] == '0' && seen[i + 2] == '3') {
      out.append(text.data() + copied, i - copied);
      out.append(Literals<Unit>::kM04);
      copied = i += 3;
    } else {
      ++i;
    }
  }
  out.append(text.data() + copied, size - copied);
}

// Appends what the rules make of one line (without its line break): the line itself, or the
// two fixed blocks after it, each followed by CR LF.
//  - M03 rule: a line holding "M03" gets every "M03" or "m03" in it replaced by "M04";
//  - PPTABLE rule: a line holding "PPTABLE" is followed by the two blocks;
//  - comment rule: a line holding "(" becomes "(" and the trimmed text after its first "(".
// The M03 rule cannot make or break "PPTABLE" or "(", so all three gates can be taken on the
// line as it came. The rules look at `seen_line(line)`, the line itself or, in a double-byte
// code page, its copy with the trail bytes masked (TrailByteMask), and copy from the line
// itself. A function rather than a span, so that the line itself costs nothing.
template <CodeUnit Unit, class SeenLine>
void rewrite_line(std::span<const Unit> line, SeenLine seen_line, UnitBuffer<Unit>& out) {
  using L = Literals<Unit>;
  const std::span<const Unit> seen = seen_line(line);
  const bool replaces_m03 = contains(seen, L::kM03);
  const bool adds_table = contains(seen, L::kPptable);
  const Unit* const end = seen.data() + seen.size();
  const Unit* const parenthesis = find_unit(seen.data(), end, L::kParenthesis);

  std::size_t first = 0;  // the part of the line that is kept
  std::size_t size = line.size();
  if (parenthesis != end) {
    out.push_back(L::kParenthesis);
    const std::span<const Unit> kept = trim(std::span<const Unit>(parenthesis + 1, end));
    first = static_cast<std::size_t>(kept.data() - seen.data());
    size = kept.size();
  }
  if (replaces_m03) {
    append_with_m04(line.subspan(first, size), seen.data() + first, out);
  } else {
    out.append(line.data() + first, size);
  }
  out.append(L::kLineEnd);
  if (adds_table) {
    out.append(L::kFirstBlock);
    out.append(L::kSecondBlock);
  }
}

// A byte that no rule looks for: above the blanks, and no letter of "M03", "PPTABLE" or "(".
inline constexpr std::uint8_t kMaskedTrailByte = 0x80;

// The lines of a double-byte code page as the rules see them: each trail byte replaced by
// kMaskedTrailByte, so that they take no trail byte for a letter or a "(", and trim none apart
// from its lead byte. Walking from the line's start, a lead byte takes the byte after it as its
// trail byte, if the line goes on.
class TrailByteMask {
 public:
  explicit TrailByteMask(const LeadBytes& lead_bytes) : lead_bytes_(lead_bytes) {}

  // The line (without its line break) as the rules see it, valid until the next call: the
  // line itself when it holds no lead byte.
  std::span<const std::uint8_t> applied_to(std::span<const std::uint8_t> line) {
    const auto is_lead = [this](std::uint8_t byte) { return lead_bytes_.contains(byte); };
    const std::uint8_t* const end = line.data() + line.size();
    // The bytes before the first lead byte are characters of their own.
    const std::uint8_t* const first_lead =
        std::find_if(find_non_ascii(line.data(), end), end, is_lead);
    if (first_lead == end) return line;
    masked_.clear();
    masked_.append(line);
    std::uint8_t* const bytes = masked_.data();
    for (auto i = static_cast<std::size_t>(first_lead - line.data()); i + 1 < line.size(); ++i) {
      if (is_lead(line[i])) bytes[++i] = kMaskedTrailByte;
    }
    return masked_.units();
  }

 private:
  const LeadBytes& lead_bytes_;
  UnitBuffer<std::uint8_t> masked_;  // reused from line to line
};

}  // namespace zarvo
