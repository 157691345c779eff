#include "rewrite_nc_file.hpp"

#include "platform/platform.hpp"
#include "stream/rewrite_stream.hpp"

namespace zarvo {

void rewrite_nc_file(const std::filesystem::path& path) {
  platform::InputFile input(path);
  platform::Replacement output(input);
  rewrite_stream(input, output,
                 {.workers = workers_for(input.size()),
                  .file_name = input.full_path(),
                  .ansi = platform::ansi_code_page()});
  output.commit();
}

}  // namespace zarvo
