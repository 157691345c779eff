#include "platform/posix/identity.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::platform::posix {
namespace {

using Names = std::vector<std::string>;

// The names of the file's extended attributes, ACLs included; nothing when they cannot be read.
// A file system without extended attributes has none.
std::optional<Names> attribute_names(int fd) {
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? std::optional(Names()) : std::nullopt;
  std::string list(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::flistxattr(fd, list.data(), list.size());
  if (got < 0) return std::nullopt;
  Names names;
  // Each name is ended by a NUL.
  for (std::string_view rest(list.data(), static_cast<std::size_t>(got)); !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

std::optional<std::string> attribute_value(int fd, const std::string& name) {
  const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

// Afterwards the copy has the original's attributes and no other: one that it had from its
// folder (a default ACL, say) would make it differ.
bool copy_attributes(int original, int copy) {
  const std::optional<Names> names = attribute_names(original);
  const std::optional<Names> present = attribute_names(copy);
  if (!names || !present) return false;
  for (const std::string& name : *names) {
    const std::optional<std::string> value = attribute_value(original, name);
    if (!value || ::fsetxattr(copy, name.c_str(), value->data(), value->size(), 0) != 0)
      return false;
  }
  for (const std::string& name : *present) {
    if (std::find(names->begin(), names->end(), name) == names->end() &&
        ::fremovexattr(copy, name.c_str()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool copy_identity(int original, int copy, const struct stat& status) {
  // Owner and group first: a change of owner clears the set-ID bits, which the mode then sets.
  if (::fchown(copy, status.st_uid, status.st_gid) != 0 ||
      ::fchmod(copy, status.st_mode & 07777) != 0 || !copy_attributes(original, copy)) {
    return false;
  }
  // The system drops, without failing, a set-group-ID bit for a group that we are not in.
  struct stat result {};
  return ::fstat(copy, &result) == 0 && result.st_uid == status.st_uid &&
         result.st_gid == status.st_gid && (result.st_mode & 07777) == (status.st_mode & 07777);
}

}  // namespace zarvo::platform::posix
