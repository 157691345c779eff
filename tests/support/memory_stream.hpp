// The streaming rewrite on bytes in memory, with reads cut to a chosen size so that lines,
// line breaks, marks and UTF-16 units straddle the blocks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "stream/rewrite_stream.hpp"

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

inline std::string rewrite_in_memory(std::string_view file, StreamShape shape = {},
                                     AnsiCodePage ansi = {}) {
  MemorySource source(file, shape.read_size);
  MemorySink sink;
  rewrite_stream(source, sink,
                 {.block_size = shape.block_size,
                  .workers = shape.workers,
                  .file_name = "test.nc",
                  .ansi = ansi});
  return sink.bytes();
}

}  // namespace zarvo::testing
