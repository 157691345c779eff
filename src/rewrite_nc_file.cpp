#include "rewrite_nc_file.hpp"

#include <string>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "stream/rewrite_stream.hpp"

namespace zarvo {
namespace {

// The input, checked to end no earlier than the file's size at the open promised: a file cut
// short under our feet must not be saved cut short.
class WholeFileSource final : public ByteSource {
 public:
  WholeFileSource(platform::InputFile& file, const std::string& full_path)
      : file_(file), full_path_(full_path) {}

  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t got = file_.read(buffer);
    total_ += got;
    if (got == 0 && !buffer.empty() && total_ < file_.size()) {
      raise(EReadError, file_error_message("Cannot read", full_path_,
                                           "It ended after " + std::to_string(total_) + " of its " +
                                               std::to_string(file_.size()) + " bytes"));
    }
    return got;
  }

 private:
  platform::InputFile& file_;
  const std::string& full_path_;
  std::uint64_t total_ = 0;
};

}  // namespace

void rewrite_nc_file(const std::filesystem::path& path) {
  platform::InputFile input(path);
  platform::Replacement output(path);
  const std::string full_path = platform::full_path_name(path);
  WholeFileSource source(input, full_path);
  const std::optional<std::uint64_t> nul = rewrite_stream(
      source, output, {.workers = workers_for(input.size()), .ansi = platform::ansi_code_page()});
  if (nul) {
    raise(EEncodingError, file_error_message("Cannot rewrite", full_path,
                                             "It holds a NUL character (U+0000) at byte " +
                                                 std::to_string(*nul) + " and so is no text file"));
  }
  input.close();
  output.commit();
}

}  // namespace zarvo
