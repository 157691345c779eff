// The streaming rewrite on bytes in memory, with reads cut to a chosen size so that lines,
// line breaks, marks and UTF-16 units straddle the blocks, and the plain model's result in the
// same form to compare it with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "stream/rewrite_stream.hpp"
#include "support/model.hpp"

namespace zarvo::testing {

class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string_view data, std::size_t read_size) : data_(data), read_size_(read_size) {}
  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t count = std::min({buffer.size(), read_size_, data_.size()});
    std::memcpy(buffer.data(), data_.data(), count);
    data_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view data_;
  std::size_t read_size_;
};

class MemorySink final : public ByteSink {
 public:
  void write(std::span<const std::byte> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct StreamShape {
  std::size_t block_size = kDefaultBlockSize;
  std::size_t read_size = static_cast<std::size_t>(-1);
  unsigned workers = 0;
};

// The refusal of a text for its first NUL, at this byte of the file.
struct NulAt {
  std::uint64_t byte;
  bool operator==(const NulAt&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, NulAt nul) {
  return out << "NUL at byte " << nul.byte;
}

// What becomes of a file: its new bytes, or its refusal.
using Rewritten = std::variant<std::string, NulAt>;

inline Rewritten rewrite_in_memory(std::string_view file, StreamShape shape = {},
                                   AnsiCodePage ansi = {}) {
  MemorySource source(file, shape.read_size);
  MemorySink sink;
  const std::optional<std::uint64_t> nul = rewrite_stream(
      source, sink, {.block_size = shape.block_size, .workers = shape.workers, .ansi = ansi});
  if (nul) return NulAt{*nul};
  return sink.bytes();
}

// What the plain model makes of the file, for comparison with rewrite_in_memory; text without a
// mark is in a code page with `lead_bytes`.
inline Rewritten rewrite_by_model(std::string_view file,
                                  const model::LeadByteTable& lead_bytes = {}) {
  if (const std::optional<std::uint64_t> nul = model::first_nul_byte(file)) return NulAt{*nul};
  return *model::rewrite_file(file, lead_bytes);
}

}  // namespace zarvo::testing
