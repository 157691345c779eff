/*
 * Rewrites one NC file. Its bytes stream from InputFile into a Replacement, which is committed
 * only when the text holds no NUL. A raise before the commit leaves the original untouched,
 * because the Replacement removes its scratch file when destroyed.
 */
#include "rewrite_nc_file.hpp"

#include <optional>
#include <string>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "stream/rewrite_stream.hpp"

namespace zarvo {

void rewrite_nc_file(const std::filesystem::path& path) {
  platform::InputFile input(path);
  platform::Replacement output(input);
  const std::optional<std::uint64_t> nul = rewrite_stream(
      input, output, {.workers = workers_for(input.size()), .ansi = platform::ansi_code_page()});
  if (nul) {
    // The offset counts from the file's first byte, including any byte order mark.
    raise(EEncodingError, file_error_message("Cannot rewrite", input.full_path(),
                                             "It holds a NUL character (U+0000) at byte " +
                                                 std::to_string(*nul) + " and so is no text file"));
  }
  // The commit closes the input's read handle, so it must come after the whole stream has been
  // read.
  output.commit();
}

}  // namespace zarvo
