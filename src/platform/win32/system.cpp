/*
 * Turns the system's wide texts and error codes into the program's UTF-8 messages. to_utf8
 * converts text, system_text fetches and trims the system's wording for an error code, and refuse
 * joins that wording with a file's full path into a raised error.
 */
#include "platform/win32/system.hpp"

#include <memory>

namespace zarvo::platform {

std::string to_utf8(std::wstring_view text) {
  // Converting zero units would make WideCharToMultiByte fail, so empty input returns early.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures the size; the second fills a string of exactly that size.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system allocates the buffer with LocalAlloc, so LocalFree releases it even if to_utf8
  // throws.
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  std::wstring_view text(buffer, buffer != nullptr ? length : 0);
  // For example, "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() <= 0x20 || text.back() == L'.'))
    text.remove_suffix(1);
  return to_utf8(text);
}

void refuse(ErrorClass error_class, std::string_view what, std::string_view full_path,
            DWORD error) {
  raise(error_class, file_error_message(what, full_path, system_text(error)));
}

}  // namespace zarvo::platform
