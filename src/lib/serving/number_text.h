// Numbers as the HTTP API writes them, for both engines: the shortest text that reads back to
// the same double or float (std::to_chars), or a whole number's digits; not finite is null.
#pragma once

#include <string>

namespace mivela {

// How a number of an output is written: the shortest text of the double or of the float, or a
// whole number's digits (an integer output held as doubles).
enum class NumberText { shortest_double = 0, shortest_float = 1, whole = 2 };

void append_number(std::string& json, double value, NumberText kind);

}  // namespace mivela
