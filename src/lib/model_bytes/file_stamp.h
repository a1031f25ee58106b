// A file's size and modification time as one text: what tells, without reading it, that a
// model file was changed or replaced since a session loaded it.
#pragma once

#include <string>

namespace mivela {

// "<size>|<modification time>", or "" when the file cannot be read now.
std::string file_stamp(const std::string& file);

}  // namespace mivela
