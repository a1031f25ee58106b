// The last step of run(): the runtime's outputs turned into the named list of double vectors
// that run() returns.
#pragma once

#include <string>
#include <vector>

#include "binding/r_access/protection.h"
#include "lib/execution/execution.h"

namespace mivela {

// One flat double vector per output name, in row-major order and without attributes; the list
// carries the names. Only float and double tensors in memory the CPU can read convert; the first
// output that does not fails the whole call (SessionError). The outputs are released either way.
binding::Protected convert_outputs(std::vector<OutputValue> outputs, const std::vector<std::string>& output_names);

}  // namespace mivela
