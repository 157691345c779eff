#include "platform/win32/file_names.hpp"

#include <algorithm>

namespace zarvo::platform {
namespace {

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); });
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// "C:\" and a name after it.
bool is_path_on_drive(std::wstring_view object) {
  return object.size() > 3 && is_drive_letter(object[0]) && object[1] == L':' && object[2] == L'\\';
}

// "Volume{...}\" and a name after it.
bool is_path_on_volume(std::wstring_view object) {
  if (!starts_with_ignoring_case(object, L"Volume{")) return false;
  const std::size_t end = object.find(L"}\\");
  return end != std::wstring_view::npos && end + 2 < object.size();
}

// "UNC\server\share\..."
bool is_path_on_share(std::wstring_view object) {
  return starts_with_ignoring_case(object, L"UNC\\");
}

// Room for the start of the file's name: the rest of a scratch name takes at most 32 units.
constexpr std::size_t kNameStart = 64;

bool is_high_surrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

}  // namespace

bool names_a_device(std::wstring_view full_path) {
  if (!full_path.starts_with(L"\\\\.\\") && !full_path.starts_with(L"\\\\?\\")) return false;
  const std::wstring_view object = full_path.substr(4);
  return !is_path_on_drive(object) && !is_path_on_volume(object) && !is_path_on_share(object);
}

std::wstring scratch_name(std::wstring_view file_name, std::uint32_t process, unsigned attempt,
                          std::wstring_view extension) {
  std::wstring_view start = file_name.substr(0, kNameStart);
  // A character of two units stays whole or goes.
  if (start.size() < file_name.size() && is_high_surrogate(start.back())) start.remove_suffix(1);
  std::wstring name(start);
  name.append(L".zarvo-")
      .append(std::to_wstring(process))
      .append(L"-")
      .append(std::to_wstring(attempt))
      .append(extension);
  return name;
}

}  // namespace zarvo::platform
