/*
 * Splits a UTF-16 command line into tokens in one forward pass: separators are skipped, then each
 * token collects plain units and quoted stretches until a separator outside quotes.
 */
#include "text/command_line.hpp"

namespace zarvo {
namespace {

bool is_separator(char16_t unit) {
  return unit >= 0x01 && unit <= 0x20;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view command_line) {
  std::vector<std::u16string> tokens;
  std::size_t i = 0;
  const std::size_t end = command_line.size();
  for (;;) {
    while (i != end && is_separator(command_line[i]))
      ++i;
    // An empty pair is dropped before any token starts, so "z \"\"part.nc" still gives part.nc;
    // continuing goes back to skipping separators.
    if (command_line.substr(i, 2) == u"\"\"") {
      i += 2;
      continue;
    }
    if (i == end) return tokens;

    std::u16string& token = tokens.emplace_back();
    while (i != end && !is_separator(command_line[i])) {
      if (command_line[i] != u'"') {
        token.push_back(command_line[i++]);
        continue;
      }
      const std::size_t closing = command_line.find(u'"', i + 1);
      // With no closing quote, the stretch runs to the end and i stops at end, not past it.
      const std::size_t stretch_end = closing == std::u16string_view::npos ? end : closing;
      token.append(command_line.substr(i + 1, stretch_end - i - 1));
      i = stretch_end == end ? end : stretch_end + 1;
    }
  }
}

}  // namespace zarvo
