// Finding the code units that matter. Most NC lines hold none of the rules' trigger characters,
// so the rewrite spends its time here: it looks at the text in windows of 64 units and gets,
// for each window, one bit per unit for the line breaks and one for the triggers. With SSE2
// (every x86 that runs Zarvo) 16 bytes are compared at once; elsewhere, and for the last few
// units of a text, one unit at a time.
#pragma once

#include <bit>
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

// The first letters of what the rules look for ("M03", "PPTABLE", "("), and NUL, which ends
// the rewrite for being no text. A line without any of them is only copied.
template <CodeUnit Unit>
constexpr bool is_trigger(Unit unit) {
  return unit == 'M' || unit == 'P' || unit == '(' || unit == 0;
}

inline constexpr std::size_t kWindow = 64;

// Bit i stands for unit i of a window.
struct WindowMasks {
  std::uint64_t breaks = 0;
  std::uint64_t triggers = 0;
};

// The masks of the `count` (at most kWindow) units at `p`, one unit at a time.
template <CodeUnit Unit>
WindowMasks scan_units(const Unit* p, std::size_t count) {
  WindowMasks masks;
  for (std::size_t i = 0; i < count; ++i) {
    masks.breaks |= std::uint64_t{is_line_break(p[i])} << i;
    masks.triggers |= std::uint64_t{is_trigger(p[i])} << i;
  }
  return masks;
}

#if defined(__SSE2__)
namespace simd {

// Each unit of the register that equals `unit` becomes all ones, each other one all zeros.
inline __m128i equal(std::uint8_t, __m128i units, unsigned unit) {
  return _mm_cmpeq_epi8(units, _mm_set1_epi8(static_cast<char>(unit)));
}
inline __m128i equal(char16_t, __m128i units, unsigned unit) {
  return _mm_cmpeq_epi16(units, _mm_set1_epi16(static_cast<short>(unit)));
}

// 16 units as bytes, one per unit: all ones where the unit is a line break or a trigger.
struct Lanes {
  __m128i breaks;
  __m128i triggers;
};

// One register's worth of units: 16 bytes, or 8 units of 16 bits.
template <CodeUnit Unit>
Lanes compare(const Unit* p) {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto is = [&](unsigned unit) { return equal(Unit{}, units, unit); };
  return {_mm_or_si128(is(kCarriageReturn), is(kLineFeed)),
          _mm_or_si128(_mm_or_si128(is('M'), is('P')), _mm_or_si128(is('('), is(0)))};
}

inline Lanes lanes_of(const std::uint8_t* p) {
  return compare(p);
}

inline Lanes lanes_of(const char16_t* p) {
  const Lanes low = compare(p);
  const Lanes high = compare(p + 8);
  // Each 16-bit result is 0 or -1, which packs to the byte 0 or -1.
  return {_mm_packs_epi16(low.breaks, high.breaks), _mm_packs_epi16(low.triggers, high.triggers)};
}

inline std::uint64_t bits_of(__m128i lanes) {
  return static_cast<std::uint16_t>(_mm_movemask_epi8(lanes));
}

}  // namespace simd

// The masks of the kWindow units at `p`.
template <CodeUnit Unit>
WindowMasks scan_window(const Unit* p) {
  WindowMasks masks;
  for (unsigned quarter = 0; quarter < 4; ++quarter) {
    const simd::Lanes lanes = simd::lanes_of(p + 16 * quarter);
    masks.breaks |= simd::bits_of(lanes.breaks) << (16 * quarter);
    masks.triggers |= simd::bits_of(lanes.triggers) << (16 * quarter);
  }
  return masks;
}

#else

template <CodeUnit Unit>
WindowMasks scan_window(const Unit* p) {
  return scan_units(p, kWindow);
}

#endif

// The bits of a window mask from bit `first` on.
constexpr std::uint64_t bits_from(std::size_t first) {
  return first >= kWindow ? 0 : ~std::uint64_t{0} << first;
}

// The bits below the lowest set bit of `bits`; all of them when none is set.
constexpr std::uint64_t bits_below_lowest(std::uint64_t bits) {
  return ~bits & (bits - 1);
}

template <CodeUnit Unit>
struct LineEnd {
  const Unit* stop;           // the line's CR or LF, or the end of the text
  const Unit* first_trigger;  // the first trigger unit before `stop`, or `stop` if none
};

// Finds the ends of a text's lines one after the other, keeping the masks of the window that
// it has reached, so that each unit is scanned once however short the lines are.
template <CodeUnit Unit>
class LineScanner {
 public:
  LineScanner(const Unit* begin, const Unit* end) : end_(end) { load(begin); }

  // The end of the line that begins at `line`, which lies at or after every line asked before.
  LineEnd<Unit> find_line_end(const Unit* line) {
    while (line - window_ >= static_cast<std::ptrdiff_t>(kWindow))
      load(window_ + kWindow);
    const Unit* first_trigger = nullptr;
    std::uint64_t from = bits_from(static_cast<std::size_t>(line - window_));
    for (;;) {
      const std::uint64_t breaks = masks_.breaks & from;
      const std::uint64_t triggers = masks_.triggers & from & bits_below_lowest(breaks);
      if (first_trigger == nullptr && triggers != 0) first_trigger = unit_at(triggers);
      if (breaks != 0) return ended_at(unit_at(breaks), first_trigger);
      if (last_window()) return ended_at(end_, first_trigger);
      load(window_ + kWindow);
      from = ~std::uint64_t{0};
    }
  }

 private:
  void load(const Unit* window) {
    window_ = window;
    const auto count = static_cast<std::size_t>(end_ - window);
    masks_ = count >= kWindow ? scan_window(window) : scan_units(window, count);
  }

  static LineEnd<Unit> ended_at(const Unit* stop, const Unit* first_trigger) {
    return {stop, first_trigger != nullptr ? first_trigger : stop};
  }

  bool last_window() const { return end_ - window_ <= static_cast<std::ptrdiff_t>(kWindow); }

  // The unit of the lowest set bit.
  const Unit* unit_at(std::uint64_t bits) const {
    return window_ + static_cast<std::size_t>(std::countr_zero(bits));
  }

  const Unit* const end_;
  const Unit* window_ = nullptr;
  WindowMasks masks_;
};

// The first unit of [p, end) equal to `wanted`, or end: for the few lines that a rule touches.
template <CodeUnit Unit>
const Unit* find_unit(const Unit* p, const Unit* end, Unit wanted) {
#if defined(__SSE2__)
  constexpr std::size_t kStep = 16 / sizeof(Unit);
  for (; static_cast<std::size_t>(end - p) >= kStep; p += kStep) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(simd::equal(Unit{}, units, wanted)));
    if (mask != 0) return p + static_cast<std::size_t>(std::countr_zero(mask)) / sizeof(Unit);
  }
#endif
  while (p != end && *p != wanted)
    ++p;
  return p;
}

// The first byte of [p, end) above 0x7F, or end: no lead byte of a double-byte code page comes
// before it, and most lines hold none.
inline const std::uint8_t* find_non_ascii(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  // The high bit of each of 16 bytes.
  const auto high_bits = [](const std::uint8_t* at) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
  };
  if (end - p >= 16) {
    for (; end - p > 16; p += 16) {
      if (const unsigned mask = high_bits(p); mask != 0) return p + std::countr_zero(mask);
    }
    // The last 16 bytes, behind bytes already found to be ASCII.
    p = end - 16;
    const unsigned mask = high_bits(p);
    return mask != 0 ? p + std::countr_zero(mask) : end;
  }
#endif
  while (p != end && *p < 0x80)
    ++p;
  return p;
}

}  // namespace zarvo
