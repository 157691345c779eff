// The process command line cut into tokens, as Windows hands it over in one piece.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The tokens of `command_line`, the first being the program's own path. Only U+0001 to U+0020
// separate tokens. A double quote opens a stretch, up to the next double quote or the end, in
// which separators belong to the token; the quotes are dropped and the token goes on after the
// closing one. A backslash is an ordinary character: there are no escapes. An empty pair of
// double quotes where a token would begin is passed over.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

}  // namespace zarvo
