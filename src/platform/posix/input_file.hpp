// The NC file as it was opened on POSIX systems: the folder that holds it, its name there and
// the open file. Every later step of the save goes through these, never through the path again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/posix/support.hpp"

namespace zarvo::platform {

struct InputFile::Handle {
  std::string full_path;        // for messages
  posix::Descriptor directory;  // the folder, held from the open on
  std::string name;             // the file's name in it
  posix::Descriptor file;       // open for reading only
  struct stat opened {};        // the file's status at the open
  std::uint64_t total_read = 0;

  // Raises EFOpenError while another process holds the file open for writing, and once one
  // has written it since the open. The first only as far as the system lets us know: where we
  // may take no lease on the file (we are neither its owner nor privileged) or its file system
  // has none, a writer is found only once it has written.
  void refuse_if_written_elsewhere() const;
  // Raises `error_class`, with `what` as in file_error_message: the name no longer leads to the
  // file that we know.
  [[noreturn]] void refuse_as_replaced(ErrorClass error_class, std::string_view what) const;
  // The same unless `status` is the status of the file that was opened.
  void refuse_unless_opened(const struct stat& status, ErrorClass error_class,
                            std::string_view what) const;
  // The same for the file that the name now leads to in the folder, links not followed.
  void refuse_unless_named(ErrorClass error_class, std::string_view what) const;
};

}  // namespace zarvo::platform
