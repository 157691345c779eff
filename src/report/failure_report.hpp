// The text of the failure report, built without allocating, so that it can still be made when
// memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view kReportCaption = "Application Error";

// The report holds at most this many characters, counted in UTF-16 code units as the Windows
// message box counts them.
inline constexpr std::size_t kReportCharacterLimit = 1024;

// Room for kReportCharacterLimit characters of UTF-8.
inline constexpr std::size_t kReportBufferSize = 4 * kReportCharacterLimit;

struct FailurePieces {
  std::string_view class_name;
  std::string_view module_name;
  std::uintptr_t address;    // relative to the module's load address
  std::string_view message;  // UTF-8; empty for an error that is none of the program's own
};

// "Exception <class> in module <module> at <address>." CR LF "<message><full stop>" CR LF, cut
// after kReportCharacterLimit characters. The message ends at its first NUL; the full stop is
// "." unless the message is empty or already ends with one. Pieces are copied as they stand.
std::string_view format_failure_report(const FailurePieces& pieces,
                                       std::span<char, kReportBufferSize> buffer);

}  // namespace zarvo
