#include "lib/session_source.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "lib/runtime_session.h"
#include "lib/runtime_start.h"
#include "lib/session_builder.h"
#include "lib/session_error.h"

namespace mivela {

std::string ModelSource::origin() const {
    if (!file.empty()) return file;
    return std::to_string(size) + " bytes of model (SHA-256 " + hash.substr(0, 12) + ")";
}

std::string ModelSource::identity() const {
    if (has_bytes) return "sha256:" + hash;
    std::filesystem::path path = std::filesystem::u8path(file);
    std::error_code failure;
    auto size_now = std::filesystem::file_size(path, failure);
    auto changed = std::filesystem::last_write_time(path, failure);
    // A file that cannot be read now gets no stamp: loading it fails and nothing is cached.
    if (failure) return "file:" + file;
    return "file:" + file + "|" + std::to_string(size_now) + "|" +
           std::to_string(changed.time_since_epoch().count());
}

std::shared_ptr<RuntimeSession> load_model(const ModelSource& source, const SessionSettings& settings) {
    start_runtime();
    SessionBuilder builder = make_session_builder(settings);
    if (source.has_bytes) {
        // The runtime is never handed an empty buffer, whose address R does not promise.
        if (source.size == 0) {
            throw SessionError(SessionErrorKind::ModelLoad,
                               "Failed to load model from " + source.origin() + ": there are no bytes");
        }
        return load_runtime_session(builder, source.bytes, source.size, source.origin());
    }
    return load_runtime_session(builder, source.file, source.file);
}

}  // namespace mivela
