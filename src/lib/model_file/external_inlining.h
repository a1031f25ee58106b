// New model bytes in which the tensors that keep their data in external files, except the main
// graph's initializers, hold that data themselves. The runtime takes initializers of the main
// graph from memory, but reads the data of constants in subgraphs (If, Loop and Scan bodies)
// from a folder on disk: a model that travels as bytes gives them theirs this way. Everything
// else is copied byte for byte; the messages around a changed tensor get their lengths anew.
// Plain C++: no R, no runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mivela {

// Sets `bytes` and `size` to those of the external data file the model names `location`; false
// for one the caller does not hold.
using ExternalBytesOf = std::function<bool(const std::string& location, const uint8_t*& bytes, std::size_t& size)>;

// Throws ModelFileError for bytes that do not read as a model, for a file the caller does not
// hold and for an offset and length that lie beyond the file's end.
std::vector<uint8_t> inlined_model_bytes(const uint8_t* data, std::size_t size, const ExternalBytesOf& file_of);

}  // namespace mivela
