// Writes a made-up NC part program of about SIZE bytes (whole lines, at most SIZE) to a file:
//   zarvo_generate SIZE[K|M|G] SEED lf|crlf OUTPUT
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nc_program.hpp"

namespace {

// Reads leading decimal digits, then an optional K, M or G suffix that shifts the value left by
// 10, 20 or 30 bits: "3M" gives 3 << 20 = 3145728. Zero, missing digits or any other suffix are
// refused.
bool parse_size(std::string_view text, std::uint64_t& size) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || size == 0) return false;
  const std::string_view suffix(end, text.data() + text.size());
  const int shift = suffix == ""    ? 0
                    : suffix == "K" ? 10
                    : suffix == "M" ? 20
                    : suffix == "G" ? 30
                                    : -1;
  if (shift < 0) return false;
  size <<= shift;
  return true;
}

int usage() {
  std::fputs("usage: zarvo_generate SIZE[K|M|G] SEED lf|crlf OUTPUT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  // A wrong argument count, size, seed or line-end word prints the usage line and exits with
  // status 2; file errors exit with 1.
  if (argc != 5 || !parse_size(argv[1], size)) return usage();
  const std::string_view seed_text = argv[2];
  if (std::from_chars(seed_text.data(), seed_text.data() + seed_text.size(), seed).ec !=
      std::errc()) {
    return usage();
  }
  const std::string_view line_end = argv[3];
  if (line_end != "lf" && line_end != "crlf") return usage();

  std::FILE* file = std::fopen(argv[4], "wb");
  if (file == nullptr) {
    std::perror(argv[4]);
    return 1;
  }
  zarvo::bench::NcProgram program(
      seed, line_end == "lf" ? zarvo::bench::LineEnd::lf : zarvo::bench::LineEnd::crlf);
  // Lines are gathered into pieces of 8 MiB so that each fwrite is large.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::string piece;
  std::uint64_t written = 0;
  bool full = false;
  while (!full) {
    piece.clear();
    while (piece.size() < kPiece) {
      const std::size_t before = piece.size();
      program.append_line(piece);
      // A line that would carry the file past SIZE is taken back and ends the run, so the file
      // holds only whole lines and at most SIZE bytes, and is empty if even the first line is too
      // long.
      if (written + piece.size() > size) {
        piece.resize(before);
        full = true;
        break;
      }
    }
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      std::perror(argv[4]);
      return 1;
    }
    written += piece.size();
  }
  // Buffered data is written out on close, so a failing fclose is a failed write.
  if (std::fclose(file) != 0) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
