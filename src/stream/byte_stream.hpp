// Where the stream's bytes come from and where they go: the file reader and the safe
// replacement implement these, the tests hold bytes in memory.
#pragma once

#include <cstddef>
#include <span>

namespace zarvo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buffer.size() bytes; returns 0 only at the end of the data.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte or throws.
  virtual void write(std::span<const std::byte> bytes) = 0;
};

}  // namespace zarvo
