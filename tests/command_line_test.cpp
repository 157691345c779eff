// The command line cut into tokens, as Windows hands it to the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/command_line.hpp"

namespace zarvo {
namespace {

// ASCII as it stands, other units as <decimal>.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) {
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else {
      out.append("<").append(std::to_string(unit)).append(">");
    }
  }
  return out;
}

std::vector<std::string> split(std::u16string_view command_line) {
  std::vector<std::string> tokens;
  for (const std::u16string& token : split_command_line(command_line))
    tokens.push_back(narrow(token));
  return tokens;
}

TEST(CommandLine, SplitIntoTokens) {
  const struct {
    std::u16string_view command_line;
    std::vector<std::string> tokens;
  } cases[] = {
      {u"", {}},
      {u"   \t ", {}},
      {u"zarvo.exe", {"zarvo.exe"}},
      {u"zarvo.exe part.nc second", {"zarvo.exe", "part.nc", "second"}},
      {u"  zarvo.exe \t\r\n part.nc  ", {"zarvo.exe", "part.nc"}},
      {u"\"C:\\Program Files\\Zarvo\\zarvo.exe\" \"D:\\NC files\\part 1.nc\"",
       {"C:\\Program Files\\Zarvo\\zarvo.exe", "D:\\NC files\\part 1.nc"}},
      // The quotes are dropped and the token goes on after the closing one.
      {u"z D:\\NC\" files\"\\part.nc", {"z", "D:\\NC files\\part.nc"}},
      {u"z a\"\"b", {"z", "ab"}},
      // A quote that is never closed runs to the end.
      {u"z \"D:\\NC files\\part.nc", {"z", "D:\\NC files\\part.nc"}},
      {u"z ab\"", {"z", "ab"}},
      // A backslash escapes nothing, not even a quote.
      {u"z \"D:\\NC\\\" part.nc", {"z", "D:\\NC\\", "part.nc"}},
      {u"z a\\\\\"b c\"", {"z", "a\\\\b c"}},
      // An empty pair where a token would begin is passed over, however often.
      {u"z \"\" part.nc", {"z", "part.nc"}},
      {u"z \"\"\"\" \"\"  part.nc", {"z", "part.nc"}},
      {u"z \"\"", {"z"}},
      {u"z \"\"part.nc", {"z", "part.nc"}},
      // ...but a lone quote opens a stretch, and an empty stretch is still a token.
      {u"z \"", {"z", ""}},
      {u"z \" \" x", {"z", " ", "x"}},
      // Only U+0001 to U+0020 separate: U+007F, the no-break space and others belong to a token.
      {u"z a\x01"
       u"b",
       {"z", "a", "b"}},
      {u"z a\x7F"
       u"b c\u00A0d e\u3000f",
       {"z",
        "a\x7F"
        "b",
        "c<160>d", "e<12288>f"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.command_line), c.tokens) << narrow(std::u16string(c.command_line));
  }
}

}  // namespace
}  // namespace zarvo
