// The files beside a model that hold some of its weights (ONNX external data). A model names them
// by paths relative to its own folder; read from a folder, each must be a regular file inside it
// once links are followed, so that a model cannot make the runtime read anything else. A session
// keeps their bytes with the model's and hands both to the runtime from memory, so that it never
// looks for them on disk (where, for a model loaded from bytes, it would look in the working
// directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/model_file/model_file.h"
#include "runtime/ort_api.h"

namespace mivela {

// One external data file, as the model names it, and its bytes (owned by the caller).
struct ExternalFile {
    std::string location;
    const void* bytes = nullptr;
    std::size_t size = 0;
};

// The file that `location` names inside `folder`, links followed. Throws SessionError
// (ModelLoad) when it is absolute, lies outside the folder, is missing or is not a regular file.
std::filesystem::path external_file_path(const std::filesystem::path& folder, const std::string& location);

// Refuses (SessionError, ModelLoad) a model whose external files are not all among `files`.
void require_external_files(const std::vector<std::string>& locations, const std::vector<ExternalFile>& files,
                            const std::string& origin);

// The model's bytes with the data of its external tensors beyond the main graph's initializers
// (subgraph constants, which the runtime would read from a folder) taken from `files` into
// them; nothing when it has none. Throws SessionError (ModelLoad) naming `origin` when one
// cannot be given.
std::optional<std::vector<uint8_t>> bytes_with_subgraph_data(const void* bytes, std::size_t size, const Model& model,
                                                             const std::vector<ExternalFile>& files,
                                                             const std::string& origin);

// Gives the runtime the files' bytes for the session about to be made with `options` from a
// model's bytes; the bytes must outlive its creation. The runtime takes initializers from memory
// but reads the data of constants inside subgraphs from a folder itself (load_model() gives them
// theirs inside the model, bytes_with_subgraph_data()), and left to itself that is the working
// directory: it gets `folder` (where this process read the files from) or, when there is none,
// an empty folder of the process's own.
void add_external_files(runtime::ort::OrtSessionOptions* options, const std::vector<ExternalFile>& files,
                        const std::string& folder);

}  // namespace mivela
