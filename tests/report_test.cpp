// The text of the failure report.
#include <gtest/gtest.h>

#include <string>

#include "report/failure_report.hpp"

namespace zarvo {
namespace {

std::string report(std::string_view message, std::uintptr_t address = 0x1A2B,
                   std::string_view module = "zarvo") {
  // Every call reuses this one buffer, so the text is copied into a std::string before the next
  // call overwrites it.
  static char buffer[kReportBufferSize];
  return std::string(format_failure_report({"EFOpenError", module, address, message}, buffer));
}

// A full stop is added only where the message lacks one; an empty message stays empty, and an
// embedded NUL ends the message. The address is always eight uppercase hex digits.
TEST(FailureReport, FullStopAndAddress) {
  const struct {
    std::string_view message;
    std::uintptr_t address;
    const char* second_line;
    const char* address_text;
  } cases[] = {
      {"Stream write error", 0x1A2B, "Stream write error.", "00001A2B"},
      {"Ends with a stop.", 0xABCDEF12, "Ends with a stop.", "ABCDEF12"},
      {"Hey!", 0, "Hey!.", "00000000"},
      {"(x)", 0x10, "(x).", "00000010"},
      {"blank ", 0x10, "blank .", "00000010"},
      {"", 0x10, "", "00000010"},
      {std::string_view("cut\0 here.", 10), 0x10, "cut.", "00000010"},
      {"100% sure %s %d", 0x10, "100% sure %s %d.", "00000010"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.message, c.address),
              std::string("Exception EFOpenError in module zarvo at ") + c.address_text + ".\r\n" +
                  c.second_line + "\r\n")
        << c.message;
  }
}

TEST(FailureReport, PercentInModuleIsPlainText) {
  EXPECT_EQ(report("m", 1, "a%sb.exe"),
            "Exception EFOpenError in module a%sb.exe at 00000001.\r\nm.\r\n");
}

TEST(FailureReport, CutAfter1024Characters) {
  const std::string head = "Exception EFOpenError in module zarvo at 00001A2B.\r\n";
  const std::string message = "Cannot open file \"/" + std::string(2000, 'x') + "\". Denied";
  const std::string text = report(message);
  // The head is 52 characters, so 972 characters of the message remain, with no full stop or line
  // break after the cut.
  EXPECT_EQ(text, head + message.substr(0, 1024 - head.size()));

  // Characters, not bytes, count; a character is never cut in two.
  std::string wide;
  for (int i = 0; i < 1000; ++i)
    wide += "\xC3\xA9";  // é, one character in two bytes
  const std::string cut = report(wide);
  // Those 972 characters are two bytes each, so 1944 bytes are kept.
  EXPECT_EQ(cut, head + wide.substr(0, 2 * (1024 - head.size())));
  std::string astral;
  for (int i = 0; i < 1000; ++i)
    astral += "\xF0\x9F\x94\xA7";  // two UTF-16 units each
  const std::string astral_cut = report("a" + astral);
  // After "a", 971 UTF-16 units remain. That fits 485 two-unit characters, or 1940 bytes, and the
  // odd unit stays empty rather than taking half a character.
  EXPECT_EQ(astral_cut, head + "a" + astral.substr(0, 4 * ((1024 - head.size() - 1) / 2)));
}

}  // namespace
}  // namespace zarvo
