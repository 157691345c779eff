#include "report/failure_report.hpp"

namespace zarvo {
namespace {

// Appends UTF-8 text while counting characters as UTF-16 code units, and stops for good at the
// limit, never inside a character.
class LimitedText {
 public:
  explicit LimitedText(std::span<char, kReportBufferSize> buffer) : buffer_(buffer) {}

  LimitedText& operator<<(std::string_view text) {
    for (std::size_t i = 0; i < text.size() && !full_;) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = sequence_length(lead);
      const std::size_t weight = length == 4 ? 2 : 1;
      if (characters_ + weight > kReportCharacterLimit) {
        full_ = true;
        break;
      }
      characters_ += weight;
      for (std::size_t k = 0; k < length && i < text.size(); ++k)
        buffer_[size_++] = text[i++];
    }
    return *this;
  }

  std::string_view view() const { return {buffer_.data(), size_}; }

 private:
  // Bytes of a character by its first byte; a stray byte counts as a character of its own.
  static std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    return 1;
  }

  std::span<char, kReportBufferSize> buffer_;
  std::size_t size_ = 0;
  std::size_t characters_ = 0;
  bool full_ = false;
};

}  // namespace

std::string_view format_failure_report(const FailurePieces& pieces,
                                       std::span<char, kReportBufferSize> buffer) {
  const std::string_view message = pieces.message.substr(0, pieces.message.find('\0'));
  const bool needs_full_stop = !message.empty() && message.back() != '.';

  char address[9];
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i)
    address[7 - i] = kDigits[(pieces.address >> (4 * i)) & 0xF];
  address[8] = '\0';

  LimitedText text(buffer);
  text << "Exception " << pieces.class_name << " in module " << pieces.module_name << " at "
       << std::string_view(address, 8) << ".\r\n"
       << message << (needs_full_stop ? "." : "") << "\r\n";
  return text.view();
}

}  // namespace zarvo
