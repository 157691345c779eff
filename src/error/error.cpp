#include "error/error.hpp"

#include <cstdlib>

namespace zarvo {

[[gnu::noinline]] void raise(ErrorClass error_class, std::string message) {
  throw Exception(error_class, std::move(message), __builtin_return_address(0));
}

std::string file_error_message(std::string_view what, std::string_view full_path,
                               std::string_view reason) {
  std::string message;
  message.reserve(what.size() + full_path.size() + reason.size() + 10);
  message.append(what).append(" file \"").append(full_path).append("\". ").append(reason);
  return message;
}

}  // namespace zarvo

// Every allocation of the program goes through these, so that running out of memory anywhere
// becomes OutOfMemory with the address of the call that asked. The matching deletes keep
// malloc and free paired (AddressSanitizer checks that they are).
namespace {

[[gnu::always_inline]] inline void* allocate(std::size_t size, const void* caller) {
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw zarvo::OutOfMemory(caller);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  return allocate(size, __builtin_return_address(0));
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  return allocate(size, __builtin_return_address(0));
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
