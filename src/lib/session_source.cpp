#include "lib/session_source.h"

#include <filesystem>

#include "lib/model_reading.h"
#include "lib/runtime_session.h"
#include "lib/runtime_start.h"
#include "lib/session_builder.h"
#include "lib/sha256.h"
#include "lib/session_error.h"
#include "lib/zipmap_session.h"

namespace mivela {

void ModelSource::hash_bytes() { hash = has_bytes ? sha256_hex(bytes, size) : std::string(); }

std::string ModelSource::origin() const {
    if (!file.empty() && (!has_bytes || file_names_bytes)) return file;
    return std::to_string(size) + " bytes of model (SHA-256 " + hash.substr(0, 12) + ")";
}

std::string ModelSource::identity() const {
    // Computed here from the bytes themselves: what a record says of them decides nothing.
    if (has_bytes) {
        std::string key = "sha256:" + hash;
        // Names are kept with their byte length, so that no name can imitate a separator.
        for (const ExternalFile& file : external) {
            key += "|" + std::to_string(file.location.size()) + ":" + file.location + "=" + sha256_hex(file.bytes, file.size);
        }
        return key;
    }
    std::string stamp = model_files_stamp(file);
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
        Model model = read_model_bytes(source.bytes, source.size, source.origin());
        // Never left to the runtime, which would look for them in the working directory.
        require_external_files(model_external_locations(model, source.origin()), source.external, source.origin());
        add_external_files(builder.options.get(), source.external, source.external_folder);
        auto loaded = load_without_zipmaps(builder, source.bytes, source.size, model, source.origin());
        if (!loaded) loaded = load_runtime_session(builder, source.bytes, source.size, source.origin());
        note_declared_shapes(*loaded, model);
        return loaded;
    }
    // The runtime finds a file's external data beside it: each must lie inside the model's folder.
    std::optional<Model> model = read_model_file(source.file);
    if (model) {
        std::filesystem::path folder = std::filesystem::u8path(source.file).parent_path();
        for (const std::string& location : model_external_locations(*model, source.file)) {
            external_file_path(folder, location);
        }
    }
    std::shared_ptr<RuntimeSession> loaded = model ? load_file_without_zipmaps(builder, source.file, *model) : nullptr;
    if (!loaded) loaded = load_runtime_session(builder, source.file, source.file);
    if (model) note_declared_shapes(*loaded, *model);
    return loaded;
}

}  // namespace mivela
