// Where the model of a session made by onnx_session() comes from, when it is made and when a
// copy of it is rebuilt in another process: the model's bytes, or only its file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <vector>

#include "lib/external_files.h"
#include "lib/session.h"
#include "lib/session_settings.h"

namespace mivela {

struct ModelSource {
    bool has_bytes = false;  // false when only the file is known
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::string file;  // absolute, UTF-8; empty when the model came as bytes alone
    // SHA-256 of the bytes in hex, as this process computed it (hash_bytes()); empty without bytes.
    std::string hash;
    // The model's external data files, with their bytes; the runtime gets them from memory.
    std::vector<ExternalFile> external;
    // The folder they were read from, when this process read them; empty otherwise.
    std::string external_folder;
    // Whether `file` is known to be where the bytes came from (read by this process) and may name
    // the model; a record from elsewhere names a file nobody here has checked.
    bool file_names_bytes = false;

    // Computes `hash` from the bytes.
    void hash_bytes();
    // How errors and printouts name the model: its file, or its bytes by size and hash.
    std::string origin() const;
    // Identifies the model for the session cache: the hashes of its bytes and of its external
    // files' bytes, or the file with its stamp as it is now (file_stamp.h: a changed file is
    // another model).
    std::string identity() const;
};

// Starts the runtime and loads the model with `settings`. A model from bytes must come with
// every external file it names; one from a file may name only files inside its folder. Throws SessionError (ModelLoad) and
// the library-not-found BindingError as from_path does.
std::shared_ptr<RuntimeSession> load_model(const ModelSource& source, const SessionSettings& settings);

}  // namespace mivela
