// Made-up but realistic NC part programs, the same for the same seed: milling and five-axis
// operations with tool changes, spindle starts ("M03"), comments, blank lines and now and then
// a "PPTABLE" line. The benchmark's input files and the micro-benchmarks' text come from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace zarvo::bench {

enum class LineEnd { lf, crlf };

class NcProgram {
 public:
  // The seed is the only source of randomness, so a given seed and line end always produce the
  // same lines.
  NcProgram(std::uint64_t seed, LineEnd line_end) : state_(seed), line_end_(line_end) {}

  // Appends the program's next line, with its line end.
  void append_line(std::string& out) {
    // An operation of kStartLines + 200 + below(4000) lines runs through the six start steps, then
    // moves, and its last line retracts: with pending_ set to 206, the first six calls write the
    // start lines, the next 199 write moves, and the 206th, bringing pending_ to 0, writes "G00
    // Z25. M09".
    if (pending_ == 0) begin_operation();
    --pending_;
    if (step_ != Step::moves) {
      append_operation_start(out, step_);
      step_ = static_cast<Step>(static_cast<int>(step_) + 1);
    } else if (pending_ == 0) {
      out += "G00 Z25. M09";
    } else {
      append_move(out);
    }
    end_line(out);
  }

  // Appends lines until `out` holds at least `size` bytes.
  void append_lines(std::string& out, std::size_t size) {
    // Stops at the first line end at or past `size`, so `out` may overshoot it by up to one line.
    while (out.size() < size)
      append_line(out);
  }

 private:
  // The lines of an operation, in order.
  enum class Step { blank, comment, table, tool, spindle, approach, moves };
  // Six: the steps before moves, one line each.
  static constexpr std::size_t kStartLines = static_cast<std::size_t>(Step::moves);

  static constexpr const char* kTools[] = {"FLAT END MILL D12", "BALL NOSE D6 R3",
                                           "BULL NOSE D10 R1", "DRILL D8.5", "CHAMFER 90DEG D10"};
  static constexpr const char* kOperations[] = {
      "ADAPTIVE ROUGHING", "CONTOUR FINISHING", "5-AXIS SWARF", "MULTI-AXIS FLOW", "POCKET",
      "SPOT DRILL"};

  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // A value in [0, bound); every choice draws from the one state, so changing the order or number
  // of draws changes every later line.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  void begin_operation() {
    step_ = Step::blank;
    // Tools 1 to 24; one operation in three is five-axis.
    tool_ = 1 + static_cast<std::int64_t>(below(24));
    five_axis_ = below(3) == 0;
    pending_ = kStartLines + 200 + below(4000);
  }

  void append_number(std::string& out, std::int64_t value) {
    char digits[24];
    char* p = digits + sizeof digits;
    // The magnitude is taken in unsigned arithmetic, where negating the smallest int64 is defined;
    // digits fill the buffer from its end.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    out.append(p, digits + sizeof digits);
  }

  // A coordinate in thousandths, written as CAM systems do: "12.345", "-0.5", "7.".
  void append_coordinate(std::string& out, char address, std::int64_t thousandths) {
    out += address;
    if (thousandths < 0) out += '-';
    const std::uint64_t magnitude =
        thousandths < 0 ? 0 - static_cast<std::uint64_t>(thousandths) : thousandths;
    append_number(out, static_cast<std::int64_t>(magnitude / 1000));
    out += '.';
    // Trailing zeros of the three-digit fraction are dropped: -500 gives "-0.5", 12345 gives
    // "12.345" and 7000 gives "7.".
    std::uint64_t fraction = magnitude % 1000;
    if (fraction != 0) {
      char three[3] = {static_cast<char>('0' + fraction / 100),
                       static_cast<char>('0' + fraction / 10 % 10),
                       static_cast<char>('0' + fraction % 10)};
      std::size_t length = 3;
      while (three[length - 1] == '0')
        --length;
      out.append(three, length);
    }
  }

  void append_block_number(std::string& out) {
    out += 'N';
    // Numbers run N2, N4 and on up to 99990, then start again at N10.
    block_ = block_ >= 99990 ? 10 : block_ + 2;  // controllers take five digits
    append_number(out, block_);
    out += ' ';
  }

  void append_operation_start(std::string& out, Step step) {
    switch (step) {
      case Step::blank:
      case Step::moves:
        break;
      case Step::comment:
        // One comment in four has a tab after "(", and one in two a blank before ")", leaving
        // blanks inside the parentheses.
        out += below(4) == 0 ? "(\tOP " : "(OP ";
        append_number(out, ++operation_);
        out += " - ";
        out += kOperations[below(std::size(kOperations))];
        out += " - T";
        append_number(out, tool_);
        out += ' ';
        out += kTools[below(std::size(kTools))];
        out += below(2) == 0 ? " )" : ")";
        break;
      case Step::table:
        // Most operations have none; a blank line stands in for it.
        if (below(16) == 0) out += five_axis_ ? "PPTABLE" : "PPTABLE 1";
        break;
      case Step::tool:
        append_block_number(out);
        out += 'T';
        append_number(out, tool_);
        out += " M06";
        break;
      case Step::spindle:
        append_block_number(out);
        out += 'S';
        // Speeds 2000 to 21500 in steps of 500.
        append_number(out, 2000 + 500 * static_cast<std::int64_t>(below(40)));
        out += " M03";
        // One spindle line in four also holds a lowercase "m03" inside a comment.
        if (below(4) == 0) out += " ( SPINDLE CW, m03 )";
        break;
      case Step::approach:
        append_block_number(out);
        out += "G54 G90 G00 ";
        append_coordinate(out, 'X', x_);
        out += ' ';
        append_coordinate(out, 'Y', y_);
        out += " G43 H";
        append_number(out, tool_);
        out += " Z25. M08";
        break;
    }
  }

  std::int64_t wander(std::int64_t value, std::int64_t step) {
    // Moves `value` by an amount drawn from [-step, step]: with step 2500, below(5001) - 2500.
    return value + static_cast<std::int64_t>(below(2 * step + 1)) - step;
  }

  void append_move(std::string& out) {
    append_block_number(out);
    const std::uint64_t kind = below(100);
    if (kind == 0) {
      out += "(LINK ";
      append_number(out, static_cast<std::int64_t>(below(1000)));
      out += ")";
      return;
    }
    x_ = wander(x_, 2500);
    y_ = wander(y_, 2500);
    if (kind < 5) {
      out += "G02 ";
      append_coordinate(out, 'X', x_);
      out += ' ';
      append_coordinate(out, 'Y', y_);
      out += ' ';
      // Arc centres are fresh offsets of up to 5000 thousandths either way, not tied to the path.
      append_coordinate(out, 'I', wander(0, 5000));
      out += ' ';
      append_coordinate(out, 'J', wander(0, 5000));
      return;
    }
    if (kind < 10) out += "G01 ";
    append_coordinate(out, 'X', x_);
    out += ' ';
    append_coordinate(out, 'Y', y_);
    if (five_axis_ || kind < 30) {
      z_ = wander(z_, 400);
      out += ' ';
      append_coordinate(out, 'Z', z_);
    }
    if (five_axis_) {
      a_ = wander(a_, 1500);
      c_ = wander(c_, 3000);
      out += ' ';
      append_coordinate(out, 'A', a_);
      out += ' ';
      append_coordinate(out, 'C', c_);
    }
    if (kind < 10) {
      out += " F";
      // Feeds 500 to 5400 in steps of 100.
      append_number(out, 500 + 100 * static_cast<std::int64_t>(below(50)));
      out += '.';
    }
  }

  void end_line(std::string& out) const { out += line_end_ == LineEnd::crlf ? "\r\n" : "\n"; }

  std::uint64_t state_;
  const LineEnd line_end_;
  std::size_t pending_ = 0;  // lines left in the operation
  Step step_ = Step::blank;  // the operation's next line
  std::int64_t tool_ = 1;
  bool five_axis_ = false;
  // Last block number written; starting at 0 makes the first one N2.
  std::int64_t block_ = 0;
  std::int64_t operation_ = 0;
  // Tool position in thousandths, carried across operations; Z starts at -5000, written "Z-5.".
  std::int64_t x_ = 0, y_ = 0, z_ = -5000, a_ = 0, c_ = 0;
};

}  // namespace zarvo::bench
