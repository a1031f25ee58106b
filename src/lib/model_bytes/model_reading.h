// A model's own bytes read with the model-file reader, for what the runtime does not tell (its
// external data files, which inputs declare no shape), from the bytes a session loads or from
// the file it loads; and a model file read into memory.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/model_file/model_file.h"

namespace mivela {

// Throws SessionError (ModelLoad) naming `origin` when the bytes do not read as a model.
Model read_model_bytes(const void* bytes, std::size_t size, const std::string& origin);

// Reads the first `size` bytes of `file` into `into`. Most of a large file's read is the system's
// copy and the faults of memory touched for the first time, and both go faster in parallel: a
// large file is read in parts, each on a thread of its own. False when it cannot be opened as a
// regular file or holds fewer bytes. No thread it starts calls R, so `into` may be an R
// vector's storage while R's thread waits here.
bool read_file_into(const std::filesystem::path& file, void* into, std::size_t size);

// The file's bytes, or nothing when it cannot be opened and read as a regular file.
std::optional<std::vector<char>> read_file_bytes(const std::string& file);

// The model in the file, or nothing when the file cannot be opened and read as a regular file
// (the runtime then refuses it in its own words). Throws as read_model_bytes() when it does not
// read as a model.
std::optional<Model> read_model_file(const std::string& file);

// The distinct files the model names for its external data. Throws SessionError (ModelLoad)
// naming `origin` when a reference to one is malformed.
std::vector<std::string> model_external_locations(const Model& model, const std::string& origin);

// The stamp (file_stamp.h) of a model file and of the external data files it names: a change to
// any of them shows. Only the model file's when it cannot be read as a model; "" when the model
// file cannot be read at all.
std::string model_files_stamp(const std::string& file);

// A model file read once for both: its stamp, taken before the read (so that a change while it
// is read shows as a change), and the model as read_model_file() gives it.
struct StampedModelFile {
    std::string stamp;
    std::optional<Model> model;
    std::exception_ptr failure;  // what read_model_file() threw, if it threw

    // The model, or what reading it threw.
    const std::optional<Model>& require() const;
};
StampedModelFile read_stamped_model_file(const std::string& file);

}  // namespace mivela
