// What tells, without reading it, that a model file was changed or replaced since a session
// loaded it: its size and modification time, which a copy can restore (cp -p, touch -r), and
// where the system has them its device, inode and change time, which no copy or rename restores.
#pragma once

#include <string>

namespace mivela {

// "<size>|<modification time>[|<device>|<inode>|<change time>]", or "" when the file cannot be
// read now.
std::string file_stamp(const std::string& file);

}  // namespace mivela
