// Fuzzes the streaming rewrite: random bytes, cut into random blocks and reads and rewritten
// with or without worker threads, must come out exactly as the plain whole-file model makes
// them, and be refused for a NUL exactly when the model refuses them, naming the first NUL.
// The first three bytes of an input choose the block size, the read size, the workers and
// whether text without a mark is in a double-byte code page (932).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "support/lead_bytes.hpp"
#include "support/memory_stream.hpp"

namespace {

using zarvo::testing::NulAt;
using zarvo::testing::Rewritten;

const char* difference(const Rewritten& actual, const Rewritten& expected) {
  if (actual.index() != expected.index()) {
    return std::holds_alternative<NulAt>(actual) ? "refused" : "accepted a NUL";
  }
  return std::holds_alternative<NulAt>(actual) ? "refused at another byte" : "output";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const zarvo::testing::StreamShape shape{
      1 + std::size_t{data[0]} % 64,
      data[1] == 0xFF ? static_cast<std::size_t>(-1) : 1 + std::size_t{data[1]} % 64, data[2] % 4u};
  const bool double_byte = (data[2] & 4) != 0;
  const std::string file(reinterpret_cast<const char*>(data) + 3, size - 3);

  const zarvo::model::LeadByteTable lead_bytes =
      double_byte ? zarvo::model::code_page_932() : zarvo::model::LeadByteTable{};
  const Rewritten actual = zarvo::testing::rewrite_in_memory(
      file, shape, {.lead_bytes = zarvo::testing::lead_bytes_of(lead_bytes)});
  const Rewritten expected = zarvo::testing::rewrite_by_model(file, lead_bytes);
  if (actual != expected) {
    std::fprintf(stderr, "rewrite_stream differs from the model: %s\n",
                 difference(actual, expected));
    std::abort();
  }
  return 0;
}
