// The rewrite of one NC file in place: load, the line rules, save in the same encoding.
#pragma once

#include <filesystem>

namespace zarvo {

// Raises the program's errors (error/error.hpp); the file is then left as it was.
void rewrite_nc_file(const std::filesystem::path& path);

}  // namespace zarvo
