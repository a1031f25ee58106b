// Reading a whole model file into memory the caller has made. Most of a large file's read is the
// system's copy and the faults of memory touched for the first time, and both go faster in
// parallel: a large file is read in parts, each on a thread of its own.
#pragma once

#include <cstddef>
#include <filesystem>

namespace mivela {

// Reads the first `size` bytes of `file` into `into`. False when it cannot be opened as a
// regular file or holds fewer bytes. No thread it starts calls R, so `into` may be an R
// vector's storage while R's thread waits here.
bool read_file_into(const std::filesystem::path& file, void* into, std::size_t size);

}  // namespace mivela
