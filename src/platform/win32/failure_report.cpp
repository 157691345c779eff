// The failure report on Windows: the module that holds a code address, and the message box.
// Neither asks for memory, so that they work when it has run out.
#include <windows.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace zarvo::platform {
namespace {

// Room for 261 characters, as the report reads a module's path, and their UTF-8.
constexpr DWORD kModulePathRoom = MAX_PATH + 1;
wchar_t module_path[kModulePathRoom];
char module_name_utf8[4 * kModulePathRoom];

// The report's text is at most this many UTF-8 bytes, and so at most as many UTF-16 units.
constexpr int kLongestReport = 4096;
wchar_t report_text[kLongestReport + 1];
wchar_t report_caption[64];

// Converts into a prepared buffer: the report must not ask for memory.
void to_wide(std::string_view utf8, wchar_t* buffer, int room) {
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), room - 1));
  const int made = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, buffer, room - 1);
  buffer[made] = L'\0';
}

}  // namespace

CodeLocation locate_code(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  MEMORY_BASIC_INFORMATION region{};
  std::uintptr_t offset = 0;
  DWORD length = 0;
  if (VirtualQuery(address, &region, sizeof region) == sizeof region &&
      region.State == MEM_COMMIT) {
    length = GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), module_path,
                                kModulePathRoom);
    offset = where - reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  }
  if (length == 0) {
    length = GetModuleFileNameW(nullptr, module_path, kModulePathRoom);
    offset = where == 0 ? 0 : where - 0x1000;
  }
  const std::wstring_view path(module_path, std::min(length, kModulePathRoom - 1));
  const std::wstring_view name = path.substr(path.find_last_of(L'\\') + 1);
  const int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                       module_name_utf8, sizeof module_name_utf8, nullptr, nullptr);
  return {std::string_view(module_name_utf8, static_cast<std::size_t>(size)), offset};
}

void show_failure_report(std::string_view caption, std::string_view text) {
  to_wide(caption, report_caption, std::size(report_caption));
  to_wide(text, report_text, std::size(report_text));
  MessageBoxW(nullptr, report_text, report_caption, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace zarvo::platform
