// The process and its paths on Windows: the command line, what counts as a file, the full
// path for messages and the system's code page. Every path goes through the wide (UTF-16)
// calls, so that any file name works.
#include <windows.h>

#include <string>
#include <vector>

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

// The lead bytes of a double-byte code page, which the system lists in ranges; none for the
// other code pages.
LeadBytes lead_bytes_of(UINT code_page) {
  LeadBytes lead_bytes;
  CPINFO info{};
  if (!GetCPInfo(code_page, &info) || info.MaxCharSize < 2) return lead_bytes;
  for (std::size_t i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
    lead_bytes.add_range(info.LeadByte[i], info.LeadByte[i + 1]);
  return lead_bytes;
}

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
  return {.lead_bytes = lead_bytes_of(code_page)};
}

std::string full_path_name(const fs::path& path) {
  return to_utf8(full_path(path));
}

}  // namespace zarvo::platform
