// Where the model of a session made by onnx_session() comes from, when it is made and when a
// copy of it is rebuilt in another process: the model's bytes, or only its file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/loading/runtime_session.h"
#include "lib/model_bytes/external_files.h"
#include "lib/model_bytes/model_key.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/settings/session_settings.h"

namespace mivela {

struct ModelSource {
    bool has_bytes = false;  // false when only the file is known
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::string file;  // absolute, UTF-8; empty when the model came as bytes alone
    // SHA-256 of the bytes in hex, as this process computed it (hash_bytes()); empty without bytes.
    std::string hash;
    // The same for each external file, in their order, computed with it.
    std::vector<std::string> external_hashes;
    // The model's external data files, with their bytes; the runtime gets them from memory.
    std::vector<ExternalFile> external;
    // The folder they were read from, when this process read them; empty otherwise.
    std::string external_folder;
    // Whether `file` is known to be where the bytes came from (read by this process) and may name
    // the model; a record from elsewhere names a file nobody here has checked.
    bool file_names_bytes = false;

    // Computes `hash` and `external_hashes` from the bytes.
    void hash_bytes();
    // The buffers hash_bytes() hashes, for hashing elsewhere (background_hash.h), and the
    // taking of their hashes in that order.
    std::vector<std::pair<const void*, std::size_t>> hashed_buffers() const;
    void take_hashes(const std::vector<std::string>& hashes);
    // The key of a model with bytes, once hashed; an empty one for a file.
    ModelKey key() const;
    // How errors and printouts name the model: its file, or its bytes by size and hash.
    std::string origin() const;
    // Whether origin() names the bytes by their hash, which must then be known first.
    bool named_by_hash() const;
    // Identifies the model for the session cache: the hashes of its bytes and of its external
    // files' bytes, or the file with `stamp`, its stamp as it is now (file_stamp.h: a changed
    // file is another model).
    std::string identity(const std::string& stamp) const;
};

// Starts the runtime and loads the model with `settings`. A model from bytes must come with
// every external file it names; one from a file may name only files inside its folder. Throws SessionError (ModelLoad) and
// the library-not-found BindingError as from_path does. `file_read`: the model file as the
// caller has read it already (its stamp), so that it is not read twice; read here when null.
std::shared_ptr<RuntimeSession> load_model(const ModelSource& source, const SessionSettings& settings,
                                           const StampedModelFile* file_read = nullptr);

}  // namespace mivela
