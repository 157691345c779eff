// The program's errors. Each is raised once, at the edge where the system said no, and carries
// what the failure report shows: its class name, its message and the code address of the raise.
#pragma once

#include <new>
#include <string>
#include <string_view>

namespace zarvo {

struct ErrorClass {
  const char* name;
};

inline constexpr ErrorClass EFOpenError{"EFOpenError"};
inline constexpr ErrorClass EFCreateError{"EFCreateError"};
inline constexpr ErrorClass EWriteError{"EWriteError"};
inline constexpr ErrorClass EReadError{"EReadError"};
inline constexpr ErrorClass EEncodingError{"EEncodingError"};

inline constexpr std::string_view kWriteErrorMessage = "Stream write error";
inline constexpr std::string_view kOutOfMemoryClass = "EOutOfMemory";
inline constexpr std::string_view kOutOfMemoryMessage = "Out of memory";

class Exception {
 public:
  Exception(ErrorClass error_class, std::string message, const void* address)
      : class_name_(error_class.name), message_(std::move(message)), address_(address) {}

  std::string_view class_name() const { return class_name_; }
  const std::string& message() const { return message_; }
  const void* address() const { return address_; }

 private:
  const char* class_name_;
  std::string message_;
  const void* address_;
};

// Thrown by every allocation that fails; a std::bad_alloc, so that library code that expects
// one still works. It carries the address just behind the call that asked for the memory.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(const void* address) : address_(address) {}
  const void* address() const { return address_; }

 private:
  const void* address_;
};

// Throws an Exception whose address is the code address just behind the call of raise.
[[noreturn]] void raise(ErrorClass error_class, std::string message);

// "<what> file \"<path>\". <reason>", the form of the open, create and read errors.
std::string file_error_message(std::string_view what, std::string_view full_path,
                               std::string_view reason);

}  // namespace zarvo
