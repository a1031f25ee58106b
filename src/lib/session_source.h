// Where the model of a session made by onnx_session() comes from, when it is made and when a
// copy of it is rebuilt in another process: the model's bytes, or only its file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/session.h"
#include "lib/session_settings.h"

namespace mivela {

struct ModelSource {
    bool has_bytes = false;  // false when only the file is known
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::string file;  // absolute, UTF-8; empty when the model came as bytes alone
    // Of the bytes: SHA-256 in hex, or a text that names another algorithm; empty without bytes.
    std::string hash;

    // How errors and printouts name the model: its file, or its bytes by size and hash.
    std::string origin() const;
    // Identifies the model for the session cache: the bytes' hash, or the file with its stamp
    // as it is now (file_stamp.h: a changed file is another model).
    std::string identity() const;
};

// Starts the runtime and loads the model with `settings`. Throws SessionError (ModelLoad) and
// the library-not-found BindingError as from_path does.
std::shared_ptr<RuntimeSession> load_model(const ModelSource& source, const SessionSettings& settings);

}  // namespace mivela
