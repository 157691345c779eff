// The streaming rewrite of whole files: marks, encodings, line breaks across blocks, the
// refusal of NUL, and the differential check against the plain model.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "error/error.hpp"
#include "support/memory_stream.hpp"
#include "support/model.hpp"

namespace zarvo {
namespace {

using testing::rewrite_in_memory;
using testing::StreamShape;

// Streams `file` in every small shape (each break, mark and unit lands on a block edge
// somewhere), with and without worker threads, and checks each result.
void expect_rewrite(const std::string& file, const std::string& expected) {
  for (std::size_t block = 1; block <= 9; ++block) {
    for (std::size_t read = 1; read <= 4; ++read) {
      for (unsigned workers : {0u, 2u}) {
        const StreamShape shape{block, read, workers};
        ASSERT_EQ(rewrite_in_memory(file, shape), expected)
            << ::testing::PrintToString(file) << " block " << block << " read " << read
            << " workers " << workers;
      }
    }
  }
  EXPECT_EQ(rewrite_in_memory(file), expected);
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values)
    text.push_back(static_cast<char>(value));
  return text;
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
    {"utf16le", bytes({0xFF, 0xFE, 'A', 0, '\n', 0, 'B', 0}),
     bytes({0xFF, 0xFE, 'A', 0, 13, 0, 10, 0, 'B', 0, 13, 0, 10, 0})},
    {"utf16be", bytes({0xFE, 0xFF, 0, 'A', 0, '\r', 0, 'B'}),
     bytes({0xFE, 0xFF, 0, 'A', 0, 13, 0, 10, 0, 'B', 0, 13, 0, 10})},
    {"utf16le_odd_byte_dropped", bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}),
     bytes({0xFF, 0xFE, 0x41, 0x00, 0x0D, 0x00, 0x0A, 0x00})},
    {"utf16be_rules", bytes({0xFE, 0xFF, 0, 'M', 0, '0', 0, '3', 0, ' ', 0, '(', 0, 'x'}),
     bytes({0xFE, 0xFF, 0, '(', 0, 'x', 0, 13, 0, 10})},
    {"utf16be_pptable", bytes({0xFE, 0xFF, 0, 'P', 0, 'P', 0, 'T', 0, 'A', 0, 'B', 0, 'L', 0, 'E'}),
     bytes({0xFE, 0xFF, 0,   'P', 0,   'P', 0,   'T', 0,   'A', 0,   'B', 0,   'L', 0,   'E', 0,
            13,   0,    10,  0,   'N', 0,   '1', 0,   ' ', 0,   'G', 0,   '4', 0,   '9', 0,   ' ',
            0,    ' ',  0,   'G', 0,   '8', 0,   '0', 0,   ' ', 0,   ' ', 0,   'G', 0,   '4', 0,
            '0',  0,    ' ', 0,   ' ', 0,   'G', 0,   '1', 0,   '7', 0,   13,  0,   10,  0,   'N',
            0,    '2',  0,   ' ', 0,   'G', 0,   '0', 0,   '0', 0,   ' ', 0,   ' ', 0,   'G', 0,
            '5',  0,    '5', 0,   ' ', 0,   ' ', 0,   'G', 0,   '9', 0,   '0', 0,   13,  0,   10})},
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
     bytes({0xFF, 0xFE, 'A', 'B', 13, 0, 10, 0})},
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

TEST(NulRefusal, RefusedWhereverTheNulFalls) {
  const struct {
    std::string file;
    std::uint64_t byte;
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
  };
  for (const auto& c : cases) {
    for (const StreamShape shape : {StreamShape{1, 1, 0}, StreamShape{3, 2, 2}, StreamShape{}}) {
      try {
        rewrite_in_memory(c.file, shape);
        ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.file);
      } catch (const Exception& error) {
        EXPECT_EQ(error.class_name(), "EEncodingError");
        EXPECT_EQ(error.message(),
                  "Cannot rewrite file \"test.nc\". It holds a NUL character "
                  "(U+0000) at byte " +
                      std::to_string(c.byte) + " and so is no text file");
      }
    }
  }
}

TEST(LongLines, LineLongerThanManyBlocks) {
  const std::string line(100000, 'x');
  const std::string file = "A\n" + line + " M03 (" + line + ")\r\nB";
  for (const StreamShape shape : {StreamShape{64, 100, 0}, StreamShape{64, 7, 3}}) {
    EXPECT_EQ(rewrite_in_memory(file, shape), "A\r\n(" + line + ")\r\nB\r\n");
  }
}

// Random files of the characters that matter, cut into random blocks and read sizes, must
// come out as the plain model makes them.
TEST(Differential, StreamingMatchesTheModel) {
  static const char* const kPieces[] = {
      "M03", "m03",  "M0",       "M",    "03",   "P",    "PPTABLE",      "PPTABL",   "(",
      ")",   " ",    "\t",       "\r",   "\n",   "\r\n", "\n\r",         "x",        "N10 ",
      "G01", "\xE9", "\xC3\xA9", "\x01", "\x7F", "\xA0", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string file;
    const int pieces = std::uniform_int_distribution(0, 40)(random);
    for (int i = 0; i < pieces; ++i) {
      file +=
          kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
    }
    if (round % 5 == 0 && file.size() % 2 == 1) file.push_back('\0');  // odd UTF-16 bodies
    const std::optional<std::string> expected = model::rewrite_file(file);
    const StreamShape shape{std::uniform_int_distribution<std::size_t>(1, 40)(random),
                            std::uniform_int_distribution<std::size_t>(1, 50)(random),
                            std::uniform_int_distribution<unsigned>(0, 3)(random)};
    try {
      const std::string actual = rewrite_in_memory(file, shape);
      ASSERT_TRUE(expected.has_value()) << "accepted a NUL: " << ::testing::PrintToString(file);
      ASSERT_EQ(actual, *expected) << ::testing::PrintToString(file) << " block "
                                   << shape.block_size << " read " << shape.read_size;
    } catch (const Exception& error) {
      ASSERT_FALSE(expected.has_value()) << error.message() << ::testing::PrintToString(file);
    }
  }
}

}  // namespace
}  // namespace zarvo
