// What the Windows files of the platform share: the system's texts, its errors as the
// program's, and an owner for its handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"

namespace zarvo::platform {

std::string to_utf8(std::wstring_view text);

// The system's text for an error code, in the language that the system chooses, without the
// blanks, line breaks and full stops at its end; empty when the system has none.
std::string system_text(DWORD error);

// Raises "<what> file "<full_path>". <the system's text for error>".
[[noreturn]] void refuse(ErrorClass error_class, std::string_view what, std::string_view full_path,
                         DWORD error);

// Owns a handle of a file and closes it when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~UniqueHandle() { close(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes it now.
  void close() noexcept {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace zarvo::platform
