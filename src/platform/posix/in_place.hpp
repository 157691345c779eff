// The in-place commit on POSIX systems: the new content copied over the NC file itself, which
// keeps its inode, other names, owner, mode, ACLs and attributes.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zarvo::platform::posix {

// Copies all of `new_content` over `target` (the NC file `file_name` in `directory`, open for
// reading and writing) with copy_in_place. The old content's backup is named
// ".<file_name>.zarvo-<pid>-<n>.bak" (of a long name only its start), beside the file, else in
// $TMPDIR or /tmp, once it is whole. From before the backup exists until the copy is on disk
// the signals that ask a process to end are held off; they take effect afterwards. `mode`: the
// file's mode, whose set-ID bits a write may clear, put back before the sync with the file's
// capabilities.
void copy_into(int new_content, int target, int directory, std::string_view file_name, mode_t mode,
               std::string_view full_path);

}  // namespace zarvo::platform::posix
