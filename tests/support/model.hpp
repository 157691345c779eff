// The plain whole-file model of the rewrite: the file decoded at once, split into a list of
// lines, the rules run over the list by index (inserted lines visited too), the list joined
// with CR LF and encoded again. Slow and obvious on purpose: the streaming code is checked
// against it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::model {

// The bytes that begin a character of two in text without a mark: none in a single-byte code
// page. The model's own table, apart from the program's.
using LeadByteTable = std::array<bool, 256>;

// Code page 932 (Japanese): 81-9F and E0-FC, whose trail bytes include every ASCII letter and "(".
inline LeadByteTable code_page_932() {
  LeadByteTable lead_bytes{};
  for (unsigned byte = 0; byte < lead_bytes.size(); ++byte)
    lead_bytes[byte] = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  return lead_bytes;
}

using Line = std::u16string;

inline Line upper_ascii(Line text) {
  for (char16_t& unit : text) {
    if (unit >= 'a' && unit <= 'z') unit = static_cast<char16_t>(unit - 'a' + 'A');
  }
  return text;
}

inline Line widen(std::string_view ascii) {
  return Line(ascii.begin(), ascii.end());
}

inline void apply_rules(std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(u"M03") != Line::npos) {
      // Replace all, ignoring case: search an upper-case copy, copy the rest unchanged.
      const Line upper = upper_ascii(lines[i]);
      Line result;
      std::size_t from = 0;
      for (std::size_t at; (at = upper.find(u"M03", from)) != Line::npos; from = at + 3) {
        result += lines[i].substr(from, at - from) + u"M04";
      }
      lines[i] = result + lines[i].substr(from);
    }
    if (lines[i].find(u"PPTABLE") != Line::npos) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   widen("N1 G49  G80  G40  G17"));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 2, widen("N2 G00  G55  G90"));
    }
    const std::size_t parenthesis = lines[i].find(u'(');
    if (parenthesis != Line::npos) {
      Line rest = lines[i].substr(parenthesis + 1);
      std::size_t first = 0;
      std::size_t last = rest.size();
      while (first < last && rest[first] <= 0x20)
        ++first;
      while (last > first && rest[last - 1] <= 0x20)
        --last;
      lines[i] = Line(1, u'(').append(rest, first, last - first);
    }
  }
}

inline std::vector<Line> split_lines(const Line& text) {
  std::vector<Line> lines;
  std::size_t cursor = 0;
  while (cursor < text.size()) {
    const std::size_t start = cursor;
    while (cursor < text.size() && text[cursor] != u'\r' && text[cursor] != u'\n')
      ++cursor;
    lines.push_back(text.substr(start, cursor - start));
    if (cursor < text.size() && text[cursor] == u'\r') ++cursor;
    if (cursor < text.size() && text[cursor] == u'\n') ++cursor;
  }
  return lines;
}

// A file's text as the rewrite reads it: its mark, and its units (the bytes one for one, or
// UTF-16 in the mark's byte order, without an odd last byte).
struct DecodedFile {
  enum Form { bytes, little, big } form = bytes;
  std::string_view mark;
  Line text;
};

inline DecodedFile decode(std::string_view file) {
  DecodedFile decoded;
  if (file.starts_with("\xEF\xBB\xBF")) {
    decoded.mark = file.substr(0, 3);
  } else if (file.starts_with("\xFF\xFE")) {
    decoded.form = DecodedFile::little;
    decoded.mark = file.substr(0, 2);
  } else if (file.starts_with("\xFE\xFF")) {
    decoded.form = DecodedFile::big;
    decoded.mark = file.substr(0, 2);
  }
  const std::string_view body = file.substr(decoded.mark.size());

  // Bytes become units one for one (the 8-bit code page goes both ways for every byte).
  if (decoded.form == DecodedFile::bytes) {
    for (const char byte : body)
      decoded.text.push_back(static_cast<unsigned char>(byte));
  } else {
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
      const auto b0 = static_cast<unsigned char>(body[i]);
      const auto b1 = static_cast<unsigned char>(body[i + 1]);
      decoded.text.push_back(
          static_cast<char16_t>(decoded.form == DecodedFile::little ? b0 | b1 << 8 : b1 | b0 << 8));
    }
  }
  return decoded;
}

// The byte offset of the file's first U+0000, for which it is refused; nothing when it has none.
inline std::optional<std::uint64_t> first_nul_byte(std::string_view file) {
  const DecodedFile decoded = decode(file);
  const std::size_t nul = decoded.text.find(char16_t{0});
  if (nul == Line::npos) return std::nullopt;
  return decoded.mark.size() + nul * (decoded.form == DecodedFile::bytes ? 1 : 2);
}

// 8-bit text (one unit per byte) as characters: a lead byte and the byte after it, unless that
// is a line break or there is none, become one unit above every byte; each other byte stays a
// unit of its own.
inline Line characters_of(const Line& bytes, const LeadByteTable& lead_bytes) {
  Line text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (lead_bytes[bytes[i]] && i + 1 < bytes.size() && bytes[i + 1] != u'\r' &&
        bytes[i + 1] != u'\n') {
      text.push_back(static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1]));
      ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  return text;
}

// The file's new bytes, or nothing when the file is refused for holding a U+0000. Text without
// a mark is in a code page with `lead_bytes`.
inline std::optional<std::string> rewrite_file(std::string_view file,
                                               const LeadByteTable& lead_bytes = {}) {
  auto [form, mark, text] = decode(file);
  if (text.find(char16_t{0}) != Line::npos) return std::nullopt;  // a trail byte too
  if (mark.empty() && form == DecodedFile::bytes) text = characters_of(text, lead_bytes);

  std::vector<Line> lines = split_lines(text);
  apply_rules(lines);

  std::string out(mark);
  for (const Line& line : lines) {
    for (const char16_t unit : line + u"\r\n") {
      if (form == DecodedFile::bytes) {
        if (unit > 0xFF) out.push_back(static_cast<char>(unit >> 8));  // a lead byte
        out.push_back(static_cast<char>(unit & 0xFF));
      } else {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        out += form == DecodedFile::little ? std::string{low, high} : std::string{high, low};
      }
    }
  }
  return out;
}

}  // namespace zarvo::model
