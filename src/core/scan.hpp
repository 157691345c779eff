// Finding the next code unit that matters. Most NC lines hold none of the rules' trigger
// characters, so the rewrite spends its time here, skipping 16 bytes per step where the
// processor has SSE2 (every x86 that runs Zarvo) and one unit per step elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo {

// Code units of 8-bit and UTF-8 text, and of UTF-16 text in the machine's own byte order.
template <class Unit>
concept CodeUnit = std::is_same_v<Unit, std::uint8_t> || std::is_same_v<Unit, char16_t>;

inline constexpr unsigned kCarriageReturn = 0x0D;
inline constexpr unsigned kLineFeed = 0x0A;

template <CodeUnit Unit>
constexpr bool is_line_break(Unit unit) {
  return unit == kCarriageReturn || unit == kLineFeed;
}

// The units that end a line (CR, LF) or end the scan for being no text (NUL).
template <CodeUnit Unit>
constexpr bool ends_line_scan(Unit unit) {
  return is_line_break(unit) || unit == 0;
}

// Those, and the first letters of what the rules look for: "M03", "PPTABLE" and "(".
template <CodeUnit Unit>
constexpr bool is_special(Unit unit) {
  return ends_line_scan(unit) || unit == 'M' || unit == 'P' || unit == '(';
}

#if defined(__SSE2__)
namespace simd {

inline __m128i broadcast(std::uint8_t unit) {
  return _mm_set1_epi8(static_cast<char>(unit));
}
inline __m128i broadcast(char16_t unit) {
  return _mm_set1_epi16(static_cast<short>(unit));
}
inline __m128i equal(std::uint8_t, __m128i a, __m128i b) {
  return _mm_cmpeq_epi8(a, b);
}
inline __m128i equal(char16_t, __m128i a, __m128i b) {
  return _mm_cmpeq_epi16(a, b);
}

// Index of the first unit of [p, end) equal to one of `wanted`, or end.
template <CodeUnit Unit, std::size_t N>
const Unit* find_any(const Unit* p, const Unit* end, const Unit (&wanted)[N]) {
  constexpr std::size_t kStep = 16 / sizeof(Unit);
  __m128i patterns[N];
  for (std::size_t i = 0; i < N; ++i)
    patterns[i] = broadcast(wanted[i]);
  while (static_cast<std::size_t>(end - p) >= kStep) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = equal(Unit{}, block, patterns[0]);
    for (std::size_t i = 1; i < N; ++i)
      hits = _mm_or_si128(hits, equal(Unit{}, block, patterns[i]));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask) / sizeof(Unit);
    p += kStep;
  }
  for (; p != end; ++p) {
    for (const Unit unit : wanted) {
      if (*p == unit) return p;
    }
  }
  return end;
}

}  // namespace simd

template <CodeUnit Unit>
const Unit* find_special(const Unit* p, const Unit* end) {
  static constexpr Unit kWanted[] = {kCarriageReturn, kLineFeed, 0, 'M', 'P', '('};
  return simd::find_any(p, end, kWanted);
}

template <CodeUnit Unit>
const Unit* find_line_scan_end(const Unit* p, const Unit* end) {
  static constexpr Unit kWanted[] = {kCarriageReturn, kLineFeed, 0};
  return simd::find_any(p, end, kWanted);
}

#else

template <CodeUnit Unit>
const Unit* find_special(const Unit* p, const Unit* end) {
  while (p != end && !is_special(*p))
    ++p;
  return p;
}

template <CodeUnit Unit>
const Unit* find_line_scan_end(const Unit* p, const Unit* end) {
  while (p != end && !ends_line_scan(*p))
    ++p;
  return p;
}

#endif

}  // namespace zarvo
