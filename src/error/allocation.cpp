// The replaced global operator new and delete.
#include <cstdlib>
#include <new>

#include "error/error.hpp"

// Every allocation of the program goes through these, so that running out of memory anywhere
// becomes OutOfMemory with the address of the call that asked. The matching deletes keep
// malloc and free paired (AddressSanitizer checks that they are). The nothrow forms are
// replaced too: memory that a library takes with one of them and gives back with a plain
// delete (libFuzzer does) must come from malloc as well, not from a sanitizer's own new.
// The over-aligned forms stay the run-time's, which pairs them among themselves.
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
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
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
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
