// The NC text streamed from a source to a sink through the line rules, block by block, with
// the mark kept and every line ended by CR LF. Memory grows with the longest line only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream/byte_stream.hpp"
#include "text/code_page.hpp"

namespace zarvo {

inline constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;

struct StreamOptions {
  std::size_t block_size = kDefaultBlockSize;
  // Threads that apply the rules while the calling thread reads and another one writes; with
  // 0, the calling thread does everything.
  unsigned workers = 0;
  // How text without a mark is read and written.
  AnsiCodePage ansi;
};

// Workers worth starting for a file of this size: none for small files, which would only pay
// for the threads.
unsigned workers_for(std::uint64_t file_size, std::size_t block_size = kDefaultBlockSize);

// Returns the byte offset of the text's first U+0000 when it holds one, which is no text: the
// sink is then left incomplete. What the source and the sink throw is passed on.
std::optional<std::uint64_t> rewrite_stream(ByteSource& source, ByteSink& sink,
                                            const StreamOptions& options);

}  // namespace zarvo
