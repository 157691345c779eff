// The process and its paths on Windows: the command line, what counts as a file, the full
// path for messages and the system's code page. Every path goes through the wide (UTF-16)
// calls, so that any file name works.
#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/win32/file_names.hpp"
#include "platform/win32/system.hpp"
#include "text/command_line.hpp"

namespace zarvo::platform {
namespace {

namespace fs = std::filesystem;

// Empty when the system cannot form one.
std::wstring full_path(const fs::path& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

// A link's target counts when it opens for reading, or is merely in use by another process.
bool target_opens(const fs::path& path) {
  const UniqueHandle target(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return target.valid() || GetLastError() == ERROR_SHARING_VIOLATION;
}

// When the attributes cannot be read for another reason than a missing or invalid name (a file
// the user may not look at, say), the path's entry in its directory decides.
bool directory_entry_is_file(const fs::path& path) {
  if (path.native().find_first_of(L"*?") != std::wstring::npos) return false;  // no pattern
  WIN32_FIND_DATAW entry;
  const HANDLE search =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A double-byte code page through the system's conversions, flags 0 both ways as the code
// page's own text has always been read and written.
class CodePageCodec final : public TextCodec {
 public:
  explicit CodePageCodec(UINT code_page) : code_page_(code_page) {}

  void decode(std::span<const std::uint8_t> bytes, UnitBuffer<char16_t>& text) const override {
    if (bytes.empty()) return;
    const int length = checked_length(bytes.size());
    // A double-byte code page gives at most one UTF-16 unit per byte.
    const std::size_t start = text.size();
    text.resize(start + bytes.size());
    const int made =
        MultiByteToWideChar(code_page_, 0, reinterpret_cast<const char*>(bytes.data()), length,
                            reinterpret_cast<wchar_t*>(text.data() + start), length);
    if (made == 0) refuse_conversion();
    text.resize(start + static_cast<std::size_t>(made));
  }

  void encode(std::span<const char16_t> text, UnitBuffer<std::uint8_t>& bytes) const override {
    if (text.empty()) return;
    const int length = checked_length(text.size());
    // At most two bytes per UTF-16 unit.
    const std::size_t start = bytes.size();
    const int room = checked_length(2 * text.size());
    bytes.resize(start + 2 * text.size());
    const int made =
        WideCharToMultiByte(code_page_, 0, reinterpret_cast<const wchar_t*>(text.data()), length,
                            reinterpret_cast<char*>(bytes.data() + start), room, nullptr, nullptr);
    if (made == 0) refuse_conversion();
    bytes.resize(start + static_cast<std::size_t>(made));
  }

 private:
  // The conversions count in int: a longer stretch (one line of gigabytes) cannot be held.
  static int checked_length(std::size_t length) {
    if (length > INT_MAX) throw OutOfMemory(nullptr);
    return static_cast<int>(length);
  }

  // The system's tables convert every text; should a conversion fail all the same, nothing of
  // the text may be lost silently.
  [[noreturn]] void refuse_conversion() const {
    const DWORD error = GetLastError();
    raise(EEncodingError, "Cannot convert text of code page " + std::to_string(code_page_) + ". " +
                              system_text(error));
  }

  const UINT code_page_;
};

}  // namespace

// A GUI program: nothing to prepare.
void prepare_process() {}

fs::path first_argument(int, char**) {
  // The command line as the system holds it, split by the program's own rules.
  const std::wstring_view line = GetCommandLineW();
  const std::vector<std::u16string> tokens =
      split_command_line(std::u16string(line.begin(), line.end()));
  if (tokens.size() < 2) return {};
  return fs::path(std::wstring(tokens[1].begin(), tokens[1].end()));
}

bool file_exists(const fs::path& path) {
  if (names_a_device(full_path(path))) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;  // a link to one too
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    return target_opens(path);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return false;
  }
  return directory_entry_is_file(path);
}

AnsiCodePage ansi_code_page() {
  const UINT code_page = GetACP();
  if (code_page == CP_UTF8) return {.is_utf8 = true};
  CPINFO info{};
  if (GetCPInfo(code_page, &info) && info.MaxCharSize > 1) {
    static const CodePageCodec codec(code_page);  // the code page is the process's for good
    return {.codec = &codec};
  }
  return {};
}

std::string full_path_name(const fs::path& path) {
  return to_utf8(full_path(path));
}

}  // namespace zarvo::platform
