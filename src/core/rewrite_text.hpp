// Rewriting a stretch of text that holds whole lines: line splitting and the fast path for the
// many lines that no rule touches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/lead_bytes.hpp"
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

// rewrite_text, with `seen_line` giving each line as the rules see it (see rewrite_line).
template <CodeUnit Unit, class SeenLine>
std::size_t rewrite_lines(std::span<const Unit> text, UnitBuffer<Unit>& out, SeenLine seen_line) {
  const Unit* const begin = text.data();
  const Unit* const end = begin + text.size();
  out.reserve(out.size() + text.size() + text.size() / 16 + 64);

  // Untouched lines that already end in CR LF are not copied one by one: they stay in the run,
  // which is appended in one piece before a line that needs more than copying.
  const Unit* run = begin;
  LineScanner<Unit> scanner(begin, end);
  for (const Unit* line = begin; line != end;) {
    const auto [stop, first_trigger] = scanner.find_line_end(line);
    const Unit* next = stop;
    if (next != end && *next++ == kCarriageReturn && next != end && *next == kLineFeed) ++next;

    if (first_trigger != stop) {
      // A NUL is a trigger, so none comes before the first one.
      const Unit* const nul = find_unit(first_trigger, stop, Unit{0});
      if (nul != stop) return static_cast<std::size_t>(nul - begin);
      out.append(run, static_cast<std::size_t>(line - run));
      rewrite_line(std::span<const Unit>(line, stop), seen_line, out);
      run = next;
    } else if (next - stop != 2) {  // a lone CR or LF, or no break at the end of the text
      // One call for the copy and the new break: in LF text this is every line.
      Unit* const to = std::copy(run, stop, out.extend(static_cast<std::size_t>(stop - run) + 2));
      to[0] = kCarriageReturn;
      to[1] = kLineFeed;
      run = next;
    }
    line = next;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  return kNoNul;
}

// Appends the rewrite of `text` to `out`: every line through the three rules and ended by
// CR LF. A line ends at CR LF, at a lone CR or at a lone LF; the last line may have no break.
// The caller cuts text only between lines (see complete_lines_length): a line break is never a
// trail byte. Returns the index of the first U+0000, which text must not hold, or kNoNul; on a
// NUL, `out` is incomplete. Text of a double-byte code page comes with its lead bytes; UTF-16
// has none.
template <CodeUnit Unit>
std::size_t rewrite_text(std::span<const Unit> text, UnitBuffer<Unit>& out,
                         const LeadBytes& lead_bytes = {}) {
  if constexpr (std::is_same_v<Unit, std::uint8_t>) {
    if (!lead_bytes.empty()) {
      TrailByteMask mask(lead_bytes);
      return rewrite_lines(text, out,
                           [&mask](std::span<const Unit> line) { return mask.applied_to(line); });
    }
  }
  // Text without lead bytes: its lines are seen as they are, and nothing is asked per line.
  return rewrite_lines(text, out, [](std::span<const Unit> line) { return line; });
}

}  // namespace zarvo
