// The identity of a file on POSIX systems: owner, group, mode with its set-ID bits, access
// control lists and extended attributes.
#pragma once

#include <sys/stat.h>

namespace zarvo::platform::posix {

// Gives the new file `copy` the identity of `original`, whose status is `status`. False when
// the system refuses any part of it, or when the copy does not then show the original's owner,
// group and mode: a new file cannot stand in for the original, which must be rewritten in
// place instead.
bool copy_identity(int original, int copy, const struct stat& status);

}  // namespace zarvo::platform::posix
