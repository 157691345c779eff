/*
 * Raises the program's Exceptions, stamped with the caller's address, and builds the messages of
 * failed file operations.
 */
#include "error/error.hpp"

namespace zarvo {

[[gnu::noinline]] void raise(ErrorClass error_class, std::string message) {
  throw Exception(error_class, std::move(message), __builtin_return_address(0));
}

std::string file_error_message(std::string_view what, std::string_view full_path,
                               std::string_view reason) {
  std::string message;
  // The 10 is the fixed text: seven for ' file "' and three for '". '.
  message.reserve(what.size() + full_path.size() + reason.size() + 10);
  message.append(what).append(" file \"").append(full_path).append("\". ").append(reason);
  return message;
}

}  // namespace zarvo
