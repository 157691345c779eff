// Rewriting a stretch of text that holds whole lines: line splitting and the fast path for the
// many lines that no rule touches.
#pragma once

#include <cstddef>
#include <span>

#include "core/line_rules.hpp"
#include "core/scan.hpp"
#include "core/unit_buffer.hpp"

namespace zarvo {

// Length of the longest prefix of `text` that ends in a line break whose end is certain. A CR
// as the very last unit may be the first half of CR LF, so it does not end a line yet.
template <CodeUnit Unit>
std::size_t complete_lines_length(std::span<const Unit> text) {
  std::size_t end = text.size();
  if (end != 0 && text[end - 1] == kCarriageReturn) --end;
  while (end != 0 && !is_line_break(text[end - 1]))
    --end;
  return end;
}

inline constexpr std::size_t kNoNul = static_cast<std::size_t>(-1);

// Appends the rewrite of `text` to `out`: every line through the three rules and ended by
// CR LF. A line ends at CR LF, at a lone CR or at a lone LF; the last line may have no break.
// The caller cuts text only between lines (see complete_lines_length). Returns the index of the
// first U+0000, which text must not hold, or kNoNul; on a NUL, `out` is incomplete.
template <CodeUnit Unit>
std::size_t rewrite_text(std::span<const Unit> text, UnitBuffer<Unit>& out) {
  const Unit* const begin = text.data();
  const Unit* const end = begin + text.size();
  out.reserve(out.size() + text.size() + text.size() / 16 + 64);

  // Untouched lines that already end in CR LF are copied in one piece when the run ends.
  const Unit* run = begin;
  const Unit* line = begin;
  while (line != end) {
    const Unit* stop = find_special(line, end);
    const bool touched = stop != end && !is_line_break(*stop);
    if (touched) {
      while (stop != end && *stop != 0 && !is_line_break(*stop)) {
        stop = find_line_scan_end(stop + 1, end);
      }
      if (stop != end && *stop == 0) return static_cast<std::size_t>(stop - begin);
    }
    const Unit* next = stop;
    if (next != end && *next++ == kCarriageReturn && next != end && *next == kLineFeed) ++next;

    if (!touched && next - stop == 2) {
      line = next;
      continue;
    }
    out.append(run, static_cast<std::size_t>(line - run));
    const std::span<const Unit> content(line, stop);
    if (touched) {
      rewrite_line(content, out);
    } else {
      out.append(content);
      out.append(Literals<Unit>::kLineEnd);
    }
    run = line = next;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  return kNoNul;
}

}  // namespace zarvo
