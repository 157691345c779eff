// Windows file names that the platform tells apart or makes, as plain text, so that the rules
// stand on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::platform {

// True for a full path in the device namespace (\\.\ or \\?\) that leads to no file on a
// volume: NUL, CON, COM1 (to which the system expands "com1.nc" as well), a bare volume
// (\\.\C:), a disk (\\.\PhysicalDrive0), a pipe (\\.\pipe\...), and whatever else is no drive
// letter, volume or network share followed by a path. A device must be told from a file
// without opening it: for a serial port, an open could disturb a machine tool's connection.
bool names_a_device(std::wstring_view full_path);

// The name of a file made for one run of the program beside `file_name` or in the temporary
// folder: the start of the file's name, so that one can tell whose it is, then the process,
// the attempt and the extension. Short enough for any file name that the system allows.
std::wstring scratch_name(std::wstring_view file_name, std::uint32_t process, unsigned attempt,
                          std::wstring_view extension);

}  // namespace zarvo::platform
