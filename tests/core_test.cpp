// The line rules and the line splitting, on code units directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rewrite_text.hpp"
#include "support/lead_bytes.hpp"
#include "support/model.hpp"

namespace zarvo {
namespace {

template <class Unit>
std::string rewrite(std::string_view ascii, const LeadBytes& lead_bytes = {}) {
  std::basic_string<Unit> units(ascii.begin(), ascii.end());
  UnitBuffer<Unit> out;
  EXPECT_EQ(rewrite_text(std::span<const Unit>(units.data(), units.size()), out, lead_bytes),
            kNoNul);
  return std::string(out.data(), out.data() + out.size());
}

struct LineCase {
  const char* line;
  std::vector<const char*> becomes;
};

std::string with_line_ends(const std::vector<const char*>& lines) {
  std::string joined;
  for (const char* line : lines)
    joined.append(line).append("\r\n");
  return joined;
}

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.line);
}

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, RewriteEachLine) {
  const LineCase& c = GetParam();
  const std::string expected = with_line_ends(c.becomes);
  EXPECT_EQ(rewrite<std::uint8_t>(c.line), expected) << "8-bit: " << c.line;
  EXPECT_EQ(rewrite<char16_t>(c.line), expected) << "16-bit: " << c.line;
  // The same line inside a CR LF file, where untouched lines are copied in bulk.
  const std::string framed = std::string("A\r\n") + c.line + "\r\nB\r\n";
  EXPECT_EQ(rewrite<std::uint8_t>(framed), "A\r\n" + expected + "B\r\n");
}

const LineCase kLineCases[] = {
    {"G00 M03 S1000", {"G00 M04 S1000"}},
    {"M03 m03 M030", {"M04 M04 M040"}},
    {"m03", {"m03"}},
    {"m03 M03", {"M04 M04"}},
    {"XM03M03", {"XM04M04"}},
    {"MM03", {"MM04"}},
    {"M0M03", {"M0M04"}},
    {"M3 M 03", {"M3 M 03"}},
    {"PPTABLE", {"PPTABLE", "N1 G49  G80  G40  G17", "N2 G00  G55  G90"}},
    {"pptable", {"pptable"}},
    {"PPTABL", {"PPTABL"}},
    {"(PPTABLE)", {"(PPTABLE)", "N1 G49  G80  G40  G17", "N2 G00  G55  G90"}},
    {"G01 X1 (  Tool 5  ) (B)", {"(Tool 5  ) (B)"}},
    {"(", {"("}},
    {"abc(", {"("}},
    {"M03 (COMMENT)", {"(COMMENT)"}},
    {"M03 ( COMMENT M03 )", {"(COMMENT M04 )"}},
    {"X (m03) M03", {"(M04) M04"}},
    {"(m03)", {"(m03)"}},
    {"X (A) (B)", {"(A) (B)"}},
    {"(M03)", {"(M04)"}},
    {"M03 PPTABLE (X)", {"(X)", "N1 G49  G80  G40  G17", "N2 G00  G55  G90"}},
    {"M03PPTABLE", {"M04PPTABLE", "N1 G49  G80  G40  G17", "N2 G00  G55  G90"}},
    {"   (  )", {"()"}},
    {"(\tA\t", {"(A"}},
    {"X (A\tB\t)", {"(A\tB\t)"}},
    {"(\x01\x1F x \x7F", {"(x \x7F"}},
    {"N10 G01 X1.5 Y2", {"N10 G01 X1.5 Y2"}},
};
INSTANTIATE_TEST_SUITE_P(Table, LineRules, ::testing::ValuesIn(kLineCases));

TEST(LineRules, NoBreakSpaceIsNotTrimmed) {
  EXPECT_EQ(rewrite<char16_t>("( x\xA0"), "(x\xA0\r\n");
  EXPECT_EQ(rewrite<std::uint8_t>("(\xA0x "), "(\xA0x\r\n");
}

struct TextCase {
  const char* text;
  const char* becomes;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class LineSplitting : public ::testing::TestWithParam<TextCase> {};

TEST_P(LineSplitting, EveryBreakBecomesCrLf) {
  EXPECT_EQ(rewrite<std::uint8_t>(GetParam().text), GetParam().becomes);
  EXPECT_EQ(rewrite<char16_t>(GetParam().text), GetParam().becomes);
}

const TextCase kSplitCases[] = {
    {"", ""},
    {"A", "A\r\n"},
    {"A\nB\n", "A\r\nB\r\n"},
    {"A\rB\r", "A\r\nB\r\n"},
    {"A\r\nB", "A\r\nB\r\n"},
    {"A\r\r\nB", "A\r\n\r\nB\r\n"},
    {"A\n\rB", "A\r\n\r\nB\r\n"},
    {"A\r\n\r\n", "A\r\n\r\n"},
    {"\r\n", "\r\n"},
    {"\n\n\n", "\r\n\r\n\r\n"},
    {"\r\r", "\r\n\r\n"},
    {"PPTABLE\nPPTABLE",
     "PPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n"
     "PPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n"},
    {"A\nPPTABLE\nB\nC\nD M03",
     "A\r\nPPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\nB\r\nC\r\nD M04\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, LineSplitting, ::testing::ValuesIn(kSplitCases));

// Text of a double-byte code page (932 here) keeps every byte that no rule changes; only the
// rules' matching and trimming go by characters, so that no trail byte counts as a letter of
// "M03", "m03" or "PPTABLE", as a "(" or as a blank.
class DoubleByteLines : public ::testing::TestWithParam<TextCase> {};

TEST_P(DoubleByteLines, KeepEveryByteThatNoRuleChanges) {
  const TextCase& c = GetParam();
  const LeadBytes lead_bytes = testing::lead_bytes_of(model::code_page_932());
  EXPECT_EQ(rewrite<std::uint8_t>(c.text, lead_bytes), c.becomes);
  // Between lines that are copied in bulk.
  const std::string framed = std::string("A\r\n") + c.text + "\r\nB\r\n";
  EXPECT_EQ(rewrite<std::uint8_t>(framed, lead_bytes), "A\r\n" + std::string(c.becomes) + "B\r\n");
  EXPECT_EQ(model::rewrite_file(c.text, model::code_page_932()), c.becomes)
      << "the model disagrees";
}

const TextCase kDoubleByteCases[] = {
    // Bytes that are no text of the code page, and valid text with other bytes for the same
    // character ("\xED\x40" is "\xFA\x5C" too), come back as they were.
    {"N1 X1\x83", "N1 X1\x83\r\n"},
    {"N2 (A\x83)", "(A\x83)\r\n"},
    {"N3 \xED\x40\xFA\x40", "N3 \xED\x40\xFA\x40\r\n"},
    {"N4 caf\xE9 M03", "N4 caf\xE9 M04\r\n"},  // E9 20 is a character, "M03" the next one
    // Trail bytes that look like "M", "m", "P" or "(".
    {"\x83M03", "\x83M03\r\n"},  // "ギ03"
    {"\x83M03 M03", "\x83M03 M04\r\n"},
    {"\x83M03 M03 X1 Y2 Z", "\x83M03 M04 X1 Y2 Z\r\n"},  // 16 bytes, looked at at once
    {"\x83m03 M03 \x83m03", "\x83m03 M04 \x83m03\r\n"},
    {"\x83PPTABLE", "\x83PPTABLE\r\n"},  // "ケPTABLE"
    {"\x83PPPTABLE", "\x83PPPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n"},
    {"N1 \x83(x )", "N1 \x83(x )\r\n"},
    {"\x83(x ( y )", "(y )\r\n"},
    // A lead byte takes whatever byte follows, a lead byte too.
    {"\x83\x83M03", "\x83\x83M04\r\n"},
    {"\x83\x83\x83M03", "\x83\x83\x83M03\r\n"},
    {"\xA0M03", "\xA0M04\r\n"},  // no lead byte in code page 932
    // The trim keeps a trail byte that is a blank with its lead byte.
    {"( x \xE9 ", "(x \xE9 \r\n"},
    {"( x \xE9 \t ", "(x \xE9 \r\n"},
    {"(\t\x81 \x81\t", "(\x81 \x81\t\r\n"},
    // A lead byte before a line break or at the end of the text stands alone.
    {"A\x83\rM03", "A\x83\r\nM04\r\n"},
    {"A\x83\nM03", "A\x83\r\nM04\r\n"},
    {"(x\x83\r\n\x83", "(x\x83\r\n\x83\r\n"},
    {"M03 (\x83", "(\x83\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, DoubleByteLines, ::testing::ValuesIn(kDoubleByteCases));

TEST(CompleteLines, EndsAfterTheLastCertainBreak) {
  const auto length = [](std::string_view text) {
    return complete_lines_length(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("abc"), 0u);
  EXPECT_EQ(length("a\nbc"), 2u);
  EXPECT_EQ(length("a\r\nb"), 3u);
  EXPECT_EQ(length("a\rb"), 2u);
  // A final CR may be half of a CR LF still to come.
  EXPECT_EQ(length("a\r"), 0u);
  EXPECT_EQ(length("a\nb\r"), 2u);
  EXPECT_EQ(length("a\r\r"), 2u);
}

TEST(NulRefusal, ReportsTheFirstNul) {
  for (const std::string& text : {std::string("A\nB\0C\n", 6), std::string("M\0", 2),
                                  std::string("(x\0", 3), std::string("\0", 1)}) {
    UnitBuffer<std::uint8_t> out;
    const auto* units = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(rewrite_text(std::span(units, text.size()), out), text.find('\0')) << text;
  }
}

// The scan looks at 64 units at a time, and for lead bytes 16 at a time. Every break, trigger,
// lead byte and text end is put at every position across the first window edges, behind a
// line that does or does not reach across them with a trigger in an earlier window, and checked
// against the plain model, also in code page 932.
TEST(WindowEdges, EveryPositionAroundTheEdges) {
  static const char* const kProbes[] = {"M03 m03",     "PPTABLE",   "( c )",        "\r\n", "\r",
                                        "\n",          "\r\r\n",    "\n\r",         "M",    "(\r\n",
                                        "\x83M03 M03", "( x \xE9 ", "\xA0\x83(x (y"};
  const LeadBytes lead_bytes = testing::lead_bytes_of(model::code_page_932());
  for (const char* lead : {"", "(", "M03"}) {
    for (std::size_t offset = 0; offset <= 2 * kWindow + 2; ++offset) {
      for (const char* probe : kProbes) {
        for (const char* tail : {"", "\nB\r\n"}) {
          const std::string text = lead + std::string(offset, 'x') + probe + tail;
          const std::string expected = *model::rewrite_file(text);
          ASSERT_EQ(rewrite<std::uint8_t>(text), expected) << ::testing::PrintToString(text);
          ASSERT_EQ(rewrite<char16_t>(text), expected) << ::testing::PrintToString(text);
          ASSERT_EQ(rewrite<std::uint8_t>(text, lead_bytes),
                    *model::rewrite_file(text, model::code_page_932()))
              << "932: " << ::testing::PrintToString(text);
        }
      }
    }
  }
}

TEST(WindowEdges, NulFoundAtEveryPosition) {
  for (const char* lead : {"x", "(", "x\r\n"}) {
    for (std::size_t offset = 1; offset <= 2 * kWindow + 2; ++offset) {
      std::string text = lead + std::string(offset + 70, 'x');
      text[offset] = '\0';
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      UnitBuffer<std::uint8_t> out8;
      EXPECT_EQ(rewrite_text(std::span(bytes, text.size()), out8), offset) << offset;
      const std::u16string units(text.begin(), text.end());
      UnitBuffer<char16_t> out16;
      EXPECT_EQ(rewrite_text(std::span(units.data(), units.size()), out16), offset) << offset;
    }
  }
}

}  // namespace
}  // namespace zarvo
