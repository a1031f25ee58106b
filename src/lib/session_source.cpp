#include "lib/session_source.h"

#include "lib/file_stamp.h"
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
    // The hash's text is the caller's: its length (or a prefix) tells the algorithm apart.
    if (has_bytes) return "bytes:" + hash;
    std::string stamp = file_stamp(file);
    // A file that cannot be read now gets no stamp: loading it fails and nothing is cached.
    return stamp.empty() ? "file:" + file : "file:" + file + "|" + stamp;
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
