// Fuzzes the streaming rewrite: random bytes, cut into random blocks and reads and rewritten
// with or without worker threads, must come out exactly as the plain whole-file model makes
// them, and be refused for a NUL exactly when the model refuses them, naming the first NUL.
// The first three bytes of an input choose the block size, the read size and the workers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "support/memory_stream.hpp"
#include "support/model.hpp"

namespace {

[[noreturn]] void difference(const char* what, std::string_view detail) {
  std::fprintf(stderr, "rewrite_stream differs from the model: %s %.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The byte offset of the first U+0000 of the file's text, as the refusal must name it.
std::uint64_t first_nul_byte(std::string_view file) {
  std::size_t mark = 0;
  std::size_t unit = 1;
  if (file.starts_with("\xEF\xBB\xBF")) {
    mark = 3;
  } else if (file.starts_with("\xFF\xFE") || file.starts_with("\xFE\xFF")) {
    mark = 2;
    unit = 2;
  }
  std::size_t at = mark;
  while (at + unit <= file.size() && file.substr(at, unit) != std::string_view("\0\0", unit))
    at += unit;
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const zarvo::testing::StreamShape shape{
      1 + std::size_t{data[0]} % 64,
      data[1] == 0xFF ? static_cast<std::size_t>(-1) : 1 + std::size_t{data[1]} % 64, data[2] % 4u};
  const std::string file(reinterpret_cast<const char*>(data) + 3, size - 3);

  const std::optional<std::string> expected = zarvo::model::rewrite_file(file);
  try {
    const std::string actual = zarvo::testing::rewrite_in_memory(file, shape);
    if (!expected) difference("accepted a NUL", "");
    if (actual != *expected) difference("output", "");
  } catch (const zarvo::Exception& error) {
    if (expected) difference("refused", error.message());
    const std::string byte = "at byte " + std::to_string(first_nul_byte(file)) + " ";
    if (error.class_name() != "EEncodingError" || error.message().find(byte) == std::string::npos)
      difference("refusal", error.message());
  }
  return 0;
}
