// Micro-benchmarks of the core: bytes per second of rewrite_text (line splitting and the three
// rules) on one pipeline block of typical 8-bit lines, of comment-heavy lines and of UTF-16 text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>

#include "core/rewrite_text.hpp"
#include "nc_program.hpp"
#include "stream/rewrite_stream.hpp"

namespace zarvo::bench {
namespace {

// One block of whole lines, as the pipeline hands it to a worker.
std::string typical_block(LineEnd line_end) {
  std::string text;
  NcProgram(20261212, line_end).append_lines(text, kDefaultBlockSize);
  return text;
}

// Every line carries a comment, with blanks to trim and an "M03" in some.
std::string comment_heavy_block() {
  static constexpr const char* kComments[] = {"  (  ROUGHING PASS 3 OF 7  )", " (CHECK Z)",
                                              " ( SPINDLE M03 CW )", "\t(\tTOOL LIFE 12 MIN\t)"};
  const std::string typical = typical_block(LineEnd::lf);
  std::string text;
  std::size_t line = 0;
  for (std::size_t start = 0, end; (end = typical.find('\n', start)) != std::string::npos;
       start = end + 1, ++line) {
    text.append(typical, start, end - start).append(kComments[line % std::size(kComments)]);
    text += '\n';
  }
  return text;
}

std::u16string widened(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

template <class Text>
void rewrite_block(benchmark::State& state, const Text& text) {
  using Unit = std::conditional_t<sizeof(typename Text::value_type) == 1, std::uint8_t, char16_t>;
  const std::span<const Unit> units(reinterpret_cast<const Unit*>(text.data()), text.size());
  UnitBuffer<Unit> out;
  for (auto _ : state) {
    out.clear();
    if (rewrite_text(units, out) != kNoNul) state.SkipWithError("NUL in the text");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * units.size_bytes()));
}

void TypicalLf(benchmark::State& state) {
  static const std::string text = typical_block(LineEnd::lf);
  rewrite_block(state, text);
}
void TypicalCrLf(benchmark::State& state) {
  static const std::string text = typical_block(LineEnd::crlf);
  rewrite_block(state, text);
}
void CommentHeavy(benchmark::State& state) {
  static const std::string text = comment_heavy_block();
  rewrite_block(state, text);
}
void Utf16(benchmark::State& state) {
  static const std::u16string text = widened(typical_block(LineEnd::lf));
  rewrite_block(state, text);
}

BENCHMARK(TypicalLf);
BENCHMARK(TypicalCrLf);
BENCHMARK(CommentHeavy);
BENCHMARK(Utf16);

}  // namespace
}  // namespace zarvo::bench

BENCHMARK_MAIN();
