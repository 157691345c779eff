// The streaming rewrite of whole files: marks, encodings, line breaks across blocks, the
// refusal of NUL, and the differential check against the plain model.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "error/error.hpp"
#include "support/bytes.hpp"
#include "support/lead_bytes.hpp"
#include "support/memory_stream.hpp"
#include "support/model.hpp"

namespace zarvo {
namespace {

using testing::bytes;
using testing::NulAt;
using testing::rewrite_in_memory;
using testing::Rewritten;
using testing::StreamShape;
using testing::utf16be;
using testing::utf16le;

// Streams `file` in every small shape (each break, mark and unit lands on a block edge
// somewhere), with and without worker threads, and checks each result.
void expect_rewrite(const std::string& file, const std::string& expected, AnsiCodePage ansi = {}) {
  for (std::size_t block = 1; block <= 9; ++block) {
    for (std::size_t read = 1; read <= 4; ++read) {
      for (unsigned workers : {0u, 2u}) {
        const StreamShape shape{block, read, workers};
        ASSERT_EQ(rewrite_in_memory(file, shape, ansi), Rewritten(expected))
            << ::testing::PrintToString(file) << " block " << block << " read " << read
            << " workers " << workers;
      }
    }
  }
  EXPECT_EQ(rewrite_in_memory(file, {}, ansi), Rewritten(expected));
}

struct FileCase {
  const char* name;
  std::string file;
  std::string becomes;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class WholeFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(WholeFiles, KeepEncodingAndMark) {
  expect_rewrite(GetParam().file, GetParam().becomes);
  EXPECT_EQ(model::rewrite_file(GetParam().file), GetParam().becomes) << "the model disagrees";
}

const FileCase kFileCases[] = {
    {"empty", "", ""},
    {"utf8_mark_alone", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
    {"utf16le_mark_alone", "\xFF\xFE", "\xFF\xFE"},
    {"utf16be_mark_alone", "\xFE\xFF", "\xFE\xFF"},
    {"utf8_mark_cut_short", "\xEF\xBB", "\xEF\xBB\r\n"},
    {"utf16_mark_cut_short", "\xFF", "\xFF\r\n"},
    {"ansi", "A\nB", "A\r\nB\r\n"},
    {"utf8",
     "\xEF\xBB\xBF"
     "A\nB",
     "\xEF\xBB\xBF"
     "A\r\nB\r\n"},
    {"utf16le", "\xFF\xFE" + utf16le("A\nB"), "\xFF\xFE" + utf16le("A\r\nB\r\n")},
    {"utf16be", "\xFE\xFF" + utf16be("A\rB"), "\xFE\xFF" + utf16be("A\r\nB\r\n")},
    {"utf16le_odd_byte_dropped", "\xFF\xFE" + utf16le("A") + "B", "\xFF\xFE" + utf16le("A\r\n")},
    {"utf16be_rules", "\xFE\xFF" + utf16be("M03 (x"), "\xFE\xFF" + utf16be("(x\r\n")},
    {"utf16be_pptable", "\xFE\xFF" + utf16be("PPTABLE"),
     "\xFE\xFF" + utf16be("PPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n")},
    // Units whose bytes look like "M", "(", CR or LF are none of them.
    {"utf16le_lookalike_bytes", bytes({0xFF, 0xFE, 0x4D, 0x0D, 0x28, 0x0A, 0x30, 0x33}),
     bytes({0xFF, 0xFE, 0x4D, 0x0D, 0x28, 0x0A, 0x30, 0x33, 13, 0, 10, 0})},
    {"utf16be_lookalike_bytes", bytes({0xFE, 0xFF, 0x4D, 0x0A, 0x0D, 0x28}),
     bytes({0xFE, 0xFF, 0x4D, 0x0A, 0x0D, 0x28, 0, 13, 0, 10})},
    {"utf16_zero_byte_is_no_nul", bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x41}),
     bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x41, 13, 0, 10, 0})},
    {"unpaired_surrogates", bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00, 0x00, 0xDC}),
     bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00, 0x00, 0xDC, 13, 0, 10, 0})},
    {"second_mark_is_text", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\r\n"},
    {"ansi_starting_with_ff_fe_is_utf16",
     "\xFF\xFE"
     "AB",
     bytes({0xFF, 0xFE, 'A', 'B'}) + utf16le("\r\n")},
    {"high_bytes_unchanged", "caf\xE9 M03 \x80\x81\x8D\x8F\x90\x9D\xFF",
     "caf\xE9 M04 \x80\x81\x8D\x8F\x90\x9D\xFF\r\n"},
    // A stray byte of another code page in UTF-8 text is kept, not a reason to empty the file.
    {"ill_formed_utf8_kept",
     "\xEF\xBB\xBF"
     "N1 M03 \xE9\n(\xC3 x\xFF)\n\xF0\x9F",
     "\xEF\xBB\xBF"
     "N1 M04 \xE9\r\n(\xC3 x\xFF)\r\n\xF0\x9F\r\n"},
    {"utf8_multibyte_comment",
     "\xEF\xBB\xBF"
     "G0 ( \xC2\xA0"
     "Fr\xC3\xA4"
     "se ) \n",
     "\xEF\xBB\xBF"
     "(\xC2\xA0"
     "Fr\xC3\xA4"
     "se )\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, WholeFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

const AnsiCodePage kDoubleByte{.lead_bytes = testing::lead_bytes_of(model::code_page_932())};
const AnsiCodePage kUtf8CodePage{.is_utf8 = true};

struct CodePageCase {
  const char* name;
  AnsiCodePage ansi;
  std::string file;
  std::string becomes;
};

void PrintTo(const CodePageCase& c, std::ostream* os) {
  *os << c.name;
}

class CodePages : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePages, TextWithoutAMark) {
  expect_rewrite(GetParam().file, GetParam().becomes, GetParam().ansi);
}

const CodePageCase kCodePageCases[] = {
    // Trail bytes that look like "M", "(" or "P" belong to their character.
    {"trail_byte_m", kDoubleByte, "\x83M03\n\x83M03 M03", "\x83M03\r\n\x83M03 M04\r\n"},
    {"trail_byte_parenthesis", kDoubleByte, "N1 \x83(x )\n", "N1 \x83(x )\r\n"},
    {"trail_byte_p", kDoubleByte, "\x90PPTABLE\n\x90\x41PPTABLE",
     "\x90PPTABLE\r\n\x90\x41PPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n"},
    {"characters_in_a_comment", kDoubleByte, "G1 M03 ( \x90\x41M03 ) \r\n", "(\x90\x41M04 )\r\n"},
    // A lead byte right before a line break stands alone: the break still ends the line,
    // wherever the chunks were cut.
    {"lead_byte_before_cr", kDoubleByte, "A\x83\rM03\n", "A\x83\r\nM04\r\n"},
    {"lead_byte_before_lf", kDoubleByte, "A\x83\n\x83\r\nB", "A\x83\r\n\x83\r\nB\r\n"},
    {"lead_byte_at_the_end", kDoubleByte, "A\x83", "A\x83\r\n"},
    // Every byte that no rule changes comes back as it was, valid text of the code page or not.
    {"bytes_kept", kDoubleByte, "N1 X1\x83\nN2 (A\x83)\r\nN3 \xED\x40\xFA\x40\rN4 caf\xE9 M03",
     "N1 X1\x83\r\n(A\x83)\r\nN3 \xED\x40\xFA\x40\r\nN4 caf\xE9 M04\r\n"},
    {"double_byte_empty", kDoubleByte, "", ""},
    // Files with a mark keep their own encoding, which has no lead bytes.
    {"double_byte_ignored_after_utf8_mark", kDoubleByte, "\xEF\xBB\xBF\x83M03",
     "\xEF\xBB\xBF\x83M04\r\n"},
    {"double_byte_ignored_in_utf16", kDoubleByte,
     bytes({0xFF, 0xFE, 0x83, 0, 'M', 0, '0', 0, '3', 0}),
     bytes({0xFF, 0xFE, 0x83, 0, 'M', 0, '0', 0, '4', 0, 13, 0, 10, 0})},
    // Code page 65001: UTF-8 that gains its mark, its bytes kept even where they are no UTF-8.
    {"utf8_code_page", kUtf8CodePage, "A\nM03",
     "\xEF\xBB\xBF"
     "A\r\nM04\r\n"},
    {"utf8_code_page_empty", kUtf8CodePage, "", "\xEF\xBB\xBF"},
    {"utf8_code_page_ill_formed_kept", kUtf8CodePage, "\xE9\xFF (\xC3 )",
     "\xEF\xBB\xBF(\xC3 )\r\n"},
    {"utf8_code_page_marked_file", kUtf8CodePage,
     "\xEF\xBB\xBF"
     "A",
     "\xEF\xBB\xBF"
     "A\r\n"},
    {"utf8_code_page_utf16_file", kUtf8CodePage, bytes({0xFF, 0xFE, 'A', 0}),
     bytes({0xFF, 0xFE, 'A', 0, 13, 0, 10, 0})},
};
INSTANTIATE_TEST_SUITE_P(Table, CodePages, ::testing::ValuesIn(kCodePageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NulRefusal, RefusedWhereverTheNulFalls) {
  const std::string line(40, 'x');
  const struct {
    std::string file;
    std::uint64_t byte;
    AnsiCodePage ansi = {};
  } cases[] = {
      {std::string("N1\nN2\0\n", 7), 5},
      {std::string("\0", 1), 0},
      {std::string("M03 (x\0y)\n", 10), 6},
      {std::string("\xEF\xBB\xBF"
                   "AB\0",
                   6),
       5},
      {bytes({0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0}), 4},  // a UTF-32 file read as UTF-16
      {bytes({0xFE, 0xFF, 0, 'A', 0, '\n', 0, 0}), 6},
      // In lines longer than the block, found before the whole line is read.
      {line + '\0' + line, 40},
      {"N1\n" + line + "\r" + '\0' + line, 44},
      {"\xFF\xFE" + utf16le(line + '\0' + line), 82},
      // In a double-byte code page, also where it follows a first byte.
      {std::string("N1\n\x83\0", 5), 4, kDoubleByte},
      {std::string("\x83M\0", 3), 2, kDoubleByte},
  };
  for (const auto& c : cases) {
    for (const StreamShape shape : {StreamShape{1, 1, 0}, StreamShape{3, 2, 2}, StreamShape{}}) {
      EXPECT_EQ(rewrite_in_memory(c.file, shape, c.ansi), Rewritten(NulAt{c.byte}))
          << ::testing::PrintToString(c.file) << " block " << shape.block_size;
    }
  }
}

// Workers finish their chunks in any order: a chunk of lines that the rules change takes its
// worker longest, and the NULs in the chunks behind it are found first. The refusal must
// still name the first NUL.
TEST(NulRefusal, NamesTheFirstNulWhicheverWorkerFindsOne) {
  const std::size_t block = 1 << 16;
  std::string file;
  while (file.size() < block - 64)
    file += "N1 M03 (x)\n";
  const std::size_t first = file.size() + 1;
  file += std::string("x\0\n", 3);
  for (int line = 0; line < (1 << 16); ++line)
    file += std::string("N2\0\n", 4);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(rewrite_in_memory(file, StreamShape{block, std::size_t{1} << 20, 3}),
              Rewritten(NulAt{first}));
  }
}

// Whose reads fail from a chosen byte on, as a disk's at a bad sector.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string_view data, std::size_t fails_at, std::size_t read_size)
      : readable_(data.substr(0, fails_at), read_size) {}
  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t got = readable_.read(buffer);
    if (got == 0) raise(EReadError, "Read error");
    return got;
  }

 private:
  testing::MemorySource readable_;
};

// What a rewrite whose reads fail from byte `read_fails` on comes to: "rewritten", "NUL at N"
// or the class of the error raised.
std::string outcome_with_failing_read(const std::string& file, std::size_t read_fails,
                                      StreamShape shape) {
  FailingSource source(file, read_fails, shape.read_size);
  testing::MemorySink sink;
  try {
    const std::optional<std::uint64_t> nul = rewrite_stream(
        source, sink, {.block_size = shape.block_size, .workers = shape.workers, .ansi = {}});
    return nul ? "NUL at " + std::to_string(*nul) : "rewritten";
  } catch (const Exception& error) {
    return std::string(error.class_name());
  }
}

// A NUL and a failing read: whichever comes first in the file is reported, with workers as on
// one thread, however soon the reader meets its failure.
TEST(FailureOrder, TheFirstFailureInTheFileIsReported) {
  const std::size_t block = 1 << 14;
  std::string program;
  while (program.size() < 16 * block)
    program += "N1 M03 (x)\n";
  const struct {
    std::size_t nul;
    std::size_t read_fails;
    const char* reported;
  } cases[] = {
      {1000, 3 * block, "NUL at 1000"},  // in a chunk rewritten while the reader fails
      {1000, 1010, "NUL at 1000"},       // in the chunk whose read fails
      {1000, 990, "EReadError"},
      {5 * block, 2 * block, "EReadError"},
  };
  for (const auto& c : cases) {
    std::string file = program;
    file[c.nul] = '\0';
    for (const StreamShape shape : {StreamShape{block, block / 4, 0}, StreamShape{block, 100, 3},
                                    StreamShape{block, block / 4, 3}}) {
      EXPECT_EQ(outcome_with_failing_read(file, c.read_fails, shape), c.reported)
          << "NUL at " << c.nul << ", reads failing at " << c.read_fails << ", " << shape.workers
          << " workers";
    }
  }
}

TEST(LongLines, LineLongerThanManyBlocks) {
  const std::string line(100000, 'x');
  const std::string file = "A\n" + line + " M03 (" + line + ")\r\nB";
  for (const StreamShape shape : {StreamShape{64, 100, 0}, StreamShape{64, 7, 3}}) {
    EXPECT_EQ(rewrite_in_memory(file, shape), Rewritten("A\r\n(" + line + ")\r\nB\r\n"));
  }
}

// Random files of the characters that matter, cut into random blocks and read sizes, must
// come out as the plain model makes them, or be refused at the same NUL, in a single-byte and in
// a double-byte code page.
TEST(Differential, StreamingMatchesTheModel) {
  static const char* const kPieces[] = {
      "M03",  "m03",  "M0",       "M",    "03",   "P",    "PPTABLE",      "PPTABL",   "(",
      ")",    " ",    "\t",       "\r",   "\n",   "\r\n", "\n\r",         "x",        "N10 ",
      "G01",  "\xE9", "\xC3\xA9", "\x01", "\x7F", "\xA0", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF",
      "\x83", "\x81"};
  const model::LeadByteTable code_pages[] = {{}, model::code_page_932()};
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    const model::LeadByteTable& lead_bytes = code_pages[round % 2];
    std::string file;
    const int pieces = std::uniform_int_distribution(0, 40)(random);
    for (int i = 0; i < pieces; ++i) {
      file +=
          kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
    }
    if (round % 5 == 0 && file.size() % 2 == 1) file.push_back('\0');  // odd UTF-16 bodies
    if (round % 5 == 1) {
      file.insert(std::uniform_int_distribution<std::size_t>(0, file.size())(random), 1, '\0');
    }
    const StreamShape shape{std::uniform_int_distribution<std::size_t>(1, 40)(random),
                            std::uniform_int_distribution<std::size_t>(1, 50)(random),
                            std::uniform_int_distribution<unsigned>(0, 3)(random)};
    ASSERT_EQ(rewrite_in_memory(file, shape, {.lead_bytes = testing::lead_bytes_of(lead_bytes)}),
              testing::rewrite_by_model(file, lead_bytes))
        << ::testing::PrintToString(file) << " block " << shape.block_size << " read "
        << shape.read_size;
  }
}

}  // namespace
}  // namespace zarvo
