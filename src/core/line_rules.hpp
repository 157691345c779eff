// The three line rules, on one line's code units. Every character they test, insert or trim is
// ASCII, and no unit of a multi-unit character is, so working on the file's own units is exact
// for 8-bit, UTF-8 and UTF-16 text alike.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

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

// Every "M03", in either letter case, becomes "M04"; scanning on behind each one.
template <CodeUnit Unit>
void append_with_m04(std::span<const Unit> text, UnitBuffer<Unit>& out) {
  const Unit* p = text.data();
  const Unit* const end = p + text.size();
  const Unit* copied = p;
  while (end - p >= 3) {
    if ((p[0] == 'M' || p[0] == 'm') && p[1] == '0' && p[2] == '3') {
      out.append(copied, static_cast<std::size_t>(p - copied));
      out.append(Literals<Unit>::kM04);
      p += 3;
      copied = p;
    } else {
      ++p;
    }
  }
  out.append(copied, static_cast<std::size_t>(end - copied));
}

// Appends what the rules make of one line (without its line break): the line itself, or the
// two fixed blocks after it, each followed by CR LF.
//  - M03 rule: a line holding "M03" gets every "M03" or "m03" in it replaced by "M04";
//  - PPTABLE rule: a line holding "PPTABLE" is followed by the two blocks;
//  - comment rule: a line holding "(" becomes "(" and the trimmed text after its first "(".
// The M03 rule cannot make or break "PPTABLE" or "(", so all three gates can be taken on the
// line as it came.
template <CodeUnit Unit>
void rewrite_line(std::span<const Unit> line, UnitBuffer<Unit>& out) {
  using L = Literals<Unit>;
  const bool replaces_m03 = contains(line, L::kM03);
  const bool adds_table = contains(line, L::kPptable);
  const Unit* const end = line.data() + line.size();
  const Unit* const parenthesis = find_unit(line.data(), end, L::kParenthesis);

  std::span<const Unit> kept = line;
  if (parenthesis != end) {
    out.push_back(L::kParenthesis);
    kept = trim(std::span<const Unit>(parenthesis + 1, end));
  }
  if (replaces_m03) {
    append_with_m04(kept, out);
  } else {
    out.append(kept);
  }
  out.append(L::kLineEnd);
  if (adds_table) {
    out.append(L::kFirstBlock);
    out.append(L::kSecondBlock);
  }
}

}  // namespace zarvo
