#include "stream/rewrite_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/rewrite_text.hpp"
#include "text/text_format.hpp"

namespace zarvo {
namespace {

template <CodeUnit Unit>
struct Chunk {
  UnitBuffer<Unit> text;    // whole lines, then the start of the next one
  std::size_t length = 0;   // units of whole lines (all of them at the end of the text)
  std::uint64_t first = 0;  // index of the chunk's first unit in the whole text
  // Set when the text grew past its first block for a long line: nothing is read after such a
  // chunk until it is written, and then it gives its memory back.
  bool holds_long_line = false;
  UnitBuffer<Unit> rewritten;
};

std::span<std::byte> writable_bytes(auto& buffer) {
  return std::as_writable_bytes(std::span(buffer.data(), buffer.size()));
}

// A NUL found in the text: thrown where it is found, carried through the pipeline's slots like
// any failure, and turned into rewrite_stream's result at the top.
struct NulFound {
  std::uint64_t unit_index;  // in the whole text, after the mark
};

// Cuts the text into chunks of whole lines of at least one block each. What follows the last
// whole line (a partial line, a CR that may be half of CR LF, an odd byte of UTF-16) is
// carried into the next chunk; at the end of the text it belongs to the last chunk, except an
// odd byte, which is dropped. A line longer than the buffer is read one block at a time, so
// that little is carried past its end.
template <CodeUnit Unit>
class ChunkReader {
 public:
  ChunkReader(ByteSource& source, std::span<const std::byte> start, bool big_endian,
              std::size_t block_size)
      : source_(source),
        big_endian_(big_endian),
        block_size_(std::max<std::size_t>(block_size, 1)) {
    carry_.resize(start.size() / sizeof(Unit) + 1);
    std::copy(start.begin(), start.end(), writable_bytes(carry_).begin());
    carry_bytes_ = start.size();
    to_machine_order(0, carry_bytes_ / sizeof(Unit), carry_);
  }

  // Fills `chunk` with the next whole lines; false once the text is used up. A NUL in a line
  // longer than the buffer is refused here, before the buffer grows for the rest of the line
  // (a file of zeros has no line break at all); other NULs are the rules' to find.
  bool next(Chunk<Unit>& chunk) {
    if (finished_) return false;
    UnitBuffer<Unit>& text = chunk.text;
    text.resize(units_for(carry_bytes_ + block_size_));
    std::copy_n(writable_bytes(carry_).begin(), carry_bytes_, writable_bytes(text).begin());
    std::size_t bytes = carry_bytes_;
    std::size_t searched = 0;  // units known to hold no NUL and no line break, but a last CR
    std::size_t length = 0;
    chunk.holds_long_line = false;
    for (;;) {
      if (!fill(text, bytes, searched)) {
        finished_ = true;
        length = bytes / sizeof(Unit);
        bytes = length * sizeof(Unit);
        break;
      }
      const std::span<const Unit> units(text.data(), bytes / sizeof(Unit));
      length = whole_lines_length(units, searched);
      if (length != 0) break;
      refuse_nul(units, searched);
      searched = units.size();
      text.resize(text.size() + units_for(block_size_));
      chunk.holds_long_line = true;
    }
    carry_bytes_ = bytes - length * sizeof(Unit);
    carry_.resize(carry_bytes_ / sizeof(Unit) + 1);
    std::copy_n(writable_bytes(text).begin() + length * sizeof(Unit), carry_bytes_,
                writable_bytes(carry_).begin());
    chunk.length = length;
    chunk.first = consumed_;
    consumed_ += length;
    return length != 0;
  }

 private:
  std::size_t units_for(std::size_t bytes) const { return bytes / sizeof(Unit) + 1; }

  // Reads until `text` is full; false when the data ended first. Should a read fail, a NUL
  // in what this chunk read before is the earlier failure, and so the one to report.
  bool fill(UnitBuffer<Unit>& text, std::size_t& bytes, std::size_t searched) {
    try {
      while (bytes < text.size() * sizeof(Unit)) {
        const std::size_t got = source_.read(writable_bytes(text).subspan(bytes));
        if (got == 0) return false;
        to_machine_order(bytes / sizeof(Unit), (bytes + got) / sizeof(Unit), text);
        bytes += got;
      }
    } catch (...) {
      refuse_nul(std::span<const Unit>(text.data(), bytes / sizeof(Unit)), searched);
      throw;
    }
    return true;
  }

  // The length of the whole lines of `units`, of which the first `searched` hold no line
  // break, but for a last CR, which ends a line once a unit follows it.
  static std::size_t whole_lines_length(std::span<const Unit> units, std::size_t searched) {
    const std::size_t from = searched == 0 ? 0 : searched - 1;
    const std::span<const Unit> rest = units.subspan(from);
    // Past its first block the text is a long line's: the search from the end, which goes one
    // unit at a time, is spared the blocks without a line break.
    if (searched != 0 && !holds_line_break(rest)) return 0;
    const std::size_t length = complete_lines_length(rest);
    return length == 0 ? 0 : from + length;
  }

  static bool holds_line_break(std::span<const Unit> units) {
    const Unit* const end = units.data() + units.size();
    return find_unit(units.data(), end, Unit{kLineFeed}) != end ||
           find_unit(units.data(), end, Unit{kCarriageReturn}) != end;
  }

  void refuse_nul(std::span<const Unit> units, std::size_t from) const {
    const Unit* const end = units.data() + units.size();
    const Unit* const nul = find_unit(units.data() + from, end, Unit{0});
    if (nul != end) throw NulFound{consumed_ + static_cast<std::uint64_t>(nul - units.data())};
  }

  void to_machine_order(std::size_t from, std::size_t to, UnitBuffer<Unit>& units) const {
    if constexpr (sizeof(Unit) == 2) {
      if (big_endian_) swap_byte_order(std::span(units.data() + from, to - from));
    }
  }

  ByteSource& source_;
  const bool big_endian_;
  const std::size_t block_size_;
  UnitBuffer<Unit> carry_;
  std::size_t carry_bytes_ = 0;
  std::uint64_t consumed_ = 0;
  bool finished_ = false;
};

template <CodeUnit Unit>
class ChunkRewriter {
 public:
  ChunkRewriter(const StreamOptions& options, Encoding encoding)
      : options_(options),
        encoding_(encoding),
        lead_bytes_(encoding == Encoding::ansi ? options.ansi.lead_bytes : LeadBytes{}) {}

  void rewrite(Chunk<Unit>& chunk) const {
    chunk.rewritten.clear();
    const std::size_t nul = rewrite_text(std::span<const Unit>(chunk.text.data(), chunk.length),
                                         chunk.rewritten, lead_bytes_);
    if (nul != kNoNul) refuse_nul(chunk.first + nul);
    if constexpr (sizeof(Unit) == 2) {
      if (is_big_endian(encoding_)) {
        swap_byte_order(std::span(chunk.rewritten.data(), chunk.rewritten.size()));
      }
    }
  }

  void write(Chunk<Unit>& chunk, ByteSink& sink) const {
    sink.write(std::as_bytes(chunk.rewritten.units()));
    // One very long line must not keep its buffers at its size for the rest of the run.
    const std::size_t limit =
        chunk.holds_long_line ? 0 : 4 * options_.block_size / sizeof(Unit) + 64;
    chunk.text.shrink_if_above(limit);
    chunk.rewritten.shrink_if_above(limit);
  }

 private:
  [[noreturn]] void refuse_nul(std::uint64_t unit_index) const { throw NulFound{unit_index}; }

  const StreamOptions& options_;
  const Encoding encoding_;
  const LeadBytes lead_bytes_;
};

template <CodeUnit Unit>
void run_on_this_thread(ChunkReader<Unit>& reader, const ChunkRewriter<Unit>& rewriter,
                        ByteSink& sink) {
  Chunk<Unit> chunk;
  while (reader.next(chunk)) {
    rewriter.rewrite(chunk);
    rewriter.write(chunk, sink);
  }
}

// The calling thread reads chunks into a ring of slots, the workers rewrite them in any order,
// and the writer writes them in order. The ring bounds the chunks in flight, and so memory.
template <CodeUnit Unit>
class Pipeline {
 public:
  Pipeline(ChunkReader<Unit>& reader, const ChunkRewriter<Unit>& rewriter, ByteSink& sink,
           unsigned workers)
      : reader_(reader), rewriter_(rewriter), sink_(sink), slots_(workers + 3) {}

  // False when no thread could be started, before anything was read.
  bool run(unsigned workers) {
    start_threads(workers);
    if (threads_.size() < 2) {
      stop_threads();
      return false;
    }
    try {
      read_all();
    } catch (...) {
      fail(std::current_exception());
    }
    stop_threads();
    if (failure_) std::rethrow_exception(failure_);
    return true;
  }

 private:
  enum class State { free, filled, processed };
  struct Slot {
    Chunk<Unit> chunk;
    State state = State::free;
    // What reading or rewriting the chunk threw (a NUL, a failed read, lack of memory), raised
    // by the writer when the chunk's turn comes: the run then fails as a run on one thread
    // does, on the first failure in file order, whichever thread meets a failure first.
    std::exception_ptr failure;
  };

  void start_threads(unsigned workers) {
    try {
      threads_.emplace_back([this] { guarded([this] { write_all(); }); });
      for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { guarded([this] { rewrite_all(); }); });
      }
    } catch (const std::system_error&) {
      // Fewer threads than asked for (the address space may be tight): go on with those.
    } catch (const std::bad_alloc&) {
    }
  }

  void stop_threads() {
    {
      std::lock_guard lock(mutex_);
      reading_done_ = true;
      stopping_ = threads_.size() < 2;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
      thread.join();
  }

  void guarded(auto&& work) {
    try {
      work();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = error;
    }
    changed_.notify_all();
  }

  bool halted() const { return failure_ != nullptr || stopping_; }

  void read_all() {
    for (std::uint64_t index = 0;; ++index) {
      Slot& slot = slots_[index % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        // While a long line is in flight, nothing is read ahead: memory holds that one line,
        // in its few forms, and the short lines of a few blocks.
        changed_.wait(lock, [&] {
          return halted() || (slot.state == State::free && long_lines_in_flight_ == 0);
        });
        if (halted()) return;
      }
      bool more = true;
      try {
        more = reader_.next(slot.chunk);
      } catch (...) {
        slot.failure = std::current_exception();
      }
      const bool last = !more || slot.failure;
      {
        std::lock_guard lock(mutex_);
        if (more) {
          slot.state = State::filled;
          ++read_;
          long_lines_in_flight_ += slot.chunk.holds_long_line;
        }
        reading_done_ = last;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  void rewrite_all() {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return halted() || taken_ < read_ || reading_done_; });
        if (halted() || taken_ == read_) return;
        slot = &slots_[taken_++ % slots_.size()];
      }
      try {
        if (!slot->failure) rewriter_.rewrite(slot->chunk);
      } catch (...) {
        slot->failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slot->state = State::processed;
      }
      changed_.notify_all();
    }
  }

  void write_all() {
    for (std::uint64_t index = 0;; ++index) {
      Slot& slot = slots_[index % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return halted() || (index < read_ && slot.state == State::processed) ||
                 (reading_done_ && index == read_);
        });
        if (halted() || index == read_) return;
      }
      if (slot.failure) std::rethrow_exception(slot.failure);
      rewriter_.write(slot.chunk, sink_);
      {
        std::lock_guard lock(mutex_);
        slot.state = State::free;
        long_lines_in_flight_ -= slot.chunk.holds_long_line;
      }
      changed_.notify_all();
    }
  }

  ChunkReader<Unit>& reader_;
  const ChunkRewriter<Unit>& rewriter_;
  ByteSink& sink_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t read_ = 0;             // chunks handed over by the reader
  std::uint64_t taken_ = 0;            // chunks taken by a worker
  unsigned long_lines_in_flight_ = 0;  // chunks that hold a long line, read and not written
  bool reading_done_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

template <CodeUnit Unit>
void rewrite_chunks(ChunkReader<Unit>& reader, const ChunkRewriter<Unit>& rewriter, ByteSink& sink,
                    unsigned workers) {
  if (workers != 0) {
    Pipeline<Unit> pipeline(reader, rewriter, sink, workers);
    if (pipeline.run(workers)) return;
  }
  run_on_this_thread(reader, rewriter, sink);
}

// The byte offset of the text's first NUL, or nothing when it holds none.
template <CodeUnit Unit>
std::optional<std::uint64_t> rewrite_units(ByteSource& source, std::span<const std::byte> start,
                                           ByteSink& sink, Encoding encoding,
                                           const StreamOptions& options) {
  ChunkReader<Unit> reader(source, start, is_big_endian(encoding), options.block_size);
  const ChunkRewriter<Unit> rewriter(options, encoding);
  try {
    rewrite_chunks(reader, rewriter, sink, options.workers);
  } catch (const NulFound& nul) {
    return mark_of(encoding).size() + nul.unit_index * sizeof(Unit);
  }
  return std::nullopt;
}

}  // namespace

unsigned workers_for(std::uint64_t file_size, std::size_t block_size) {
  if (file_size < 4 * std::uint64_t{block_size}) return 0;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

std::optional<std::uint64_t> rewrite_stream(ByteSource& source, ByteSink& sink,
                                            const StreamOptions& options) {
  std::byte head[kLongestMark];
  std::size_t head_length = 0;
  while (head_length < kLongestMark) {
    const std::size_t got = source.read(std::span(head).subspan(head_length));
    if (got == 0) break;
    head_length += got;
  }
  const DetectedEncoding detected = detect_encoding(std::span(head, head_length));
  // Code page 65001 makes text without a mark UTF-8, written back with its mark.
  const bool gains_utf8_mark = detected.encoding == Encoding::ansi && options.ansi.is_utf8;
  sink.write(mark_of(gains_utf8_mark ? Encoding::utf8 : detected.encoding));
  const std::span<const std::byte> start(head + detected.mark_length, head + head_length);
  if (unit_size(detected.encoding) == 1) {
    return rewrite_units<std::uint8_t>(source, start, sink, detected.encoding, options);
  }
  return rewrite_units<char16_t>(source, start, sink, detected.encoding, options);
}

}  // namespace zarvo
