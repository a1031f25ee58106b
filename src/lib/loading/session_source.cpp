#include "lib/loading/session_source.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "lib/errors/session_error.h"
#include "lib/loading/runtime_session.h"
#include "lib/loading/runtime_start.h"
#include "lib/loading/zipmap_session.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/model_bytes/sha256.h"
#include "lib/settings/model_threads.h"
#include "lib/settings/session_builder.h"

namespace mivela {

void ModelSource::hash_bytes() {
    std::vector<std::string> hashes;
    for (const auto& [data, length] : hashed_buffers()) hashes.push_back(sha256_hex(data, length));
    take_hashes(hashes);
}

std::vector<std::pair<const void*, std::size_t>> ModelSource::hashed_buffers() const {
    std::vector<std::pair<const void*, std::size_t>> buffers;
    if (!has_bytes) return buffers;
    buffers.emplace_back(bytes, size);
    for (const ExternalFile& file : external) buffers.emplace_back(file.bytes, file.size);
    return buffers;
}

void ModelSource::take_hashes(const std::vector<std::string>& hashes) {
    hash = hashes.empty() ? std::string() : hashes.front();
    external_hashes.assign(hashes.size() > 1 ? hashes.begin() + 1 : hashes.end(), hashes.end());
}

ModelKey ModelSource::key() const {
    ModelKey key;
    if (!has_bytes) return key;
    key.hash = hash;
    for (std::size_t i = 0; i < external.size() && i < external_hashes.size(); ++i) {
        key.external.emplace_back(external[i].location, external_hashes[i]);
    }
    return key;
}

bool ModelSource::named_by_hash() const { return file.empty() || (has_bytes && !file_names_bytes); }

std::string ModelSource::origin() const {
    if (!named_by_hash()) return file;
    return std::to_string(size) + " bytes of model (SHA-256 " + hash.substr(0, 12) + ")";
}

std::string ModelSource::identity(const std::string& stamp) const {
    // Computed here from the bytes themselves: what a record says of them decides nothing.
    if (has_bytes) return key().identity();
    // A file that cannot be read now gets no stamp: loading it fails and nothing is cached.
    return stamp.empty() ? "file:" + file : "file:" + file + "|" + stamp;
}

namespace {

// The settings with threads left to the process brought down to what the model can use.
SessionSettings fitted_to(const SessionSettings& settings, const Model* model) {
    SessionSettings fitted = settings;
    if (model != nullptr) fitted.threads = threads_for_model(settings, *model);
    return fitted;
}

}  // namespace

std::shared_ptr<RuntimeSession> load_model(const ModelSource& source, const SessionSettings& settings,
                                           const StampedModelFile* file_read) {
    start_runtime();
    if (source.has_bytes) {
        // The runtime is never handed an empty buffer, whose address R does not promise.
        if (source.size == 0) {
            throw SessionError(SessionErrorKind::ModelLoad,
                               "Failed to load model from " + source.origin() + ": there are no bytes");
        }
        Model model = read_model_bytes(source.bytes, source.size, source.origin());
        SessionSettings fitted = fitted_to(settings, &model);
        SessionBuilder builder = make_session_builder(fitted);
        // Never left to the runtime, which would look for them in the working directory.
        require_external_files(model_external_locations(model, source.origin()), source.external, source.origin());
        add_external_files(builder.options.get(), source.external, source.external_folder);
        // Subgraph constants get their data inside the model: the runtime reads theirs from a
        // folder, which a session rebuilt elsewhere does not have.
        const void* bytes = source.bytes;
        std::size_t size = source.size;
        std::optional<std::vector<uint8_t>> inlined =
            bytes_with_subgraph_data(bytes, size, model, source.external, source.origin());
        if (inlined) {
            bytes = inlined->data();
            size = inlined->size();
            model = read_model_bytes(bytes, size, source.origin());
        }
        auto loaded = load_without_zipmaps(builder, bytes, size, model, source.origin());
        if (!loaded) loaded = load_runtime_session(builder, bytes, size, source.origin());
        note_declared_shapes(*loaded, model);
        loaded->threads = fitted.threads;
        return loaded;
    }
    // The runtime finds a file's external data beside it: each must lie inside the model's folder.
    std::optional<StampedModelFile> read_here;
    if (file_read == nullptr) file_read = &read_here.emplace(read_stamped_model_file(source.file));
    const std::optional<Model>& model = file_read->require();
    if (model) {
        std::filesystem::path folder = std::filesystem::u8path(source.file).parent_path();
        for (const std::string& location : model_external_locations(*model, source.file)) {
            external_file_path(folder, location);
        }
    }
    SessionSettings fitted = fitted_to(settings, model ? &*model : nullptr);
    SessionBuilder builder = make_session_builder(fitted);
    std::shared_ptr<RuntimeSession> loaded = model ? load_file_without_zipmaps(builder, source.file, *model) : nullptr;
    if (!loaded) loaded = load_runtime_session(builder, source.file, source.file);
    if (model) note_declared_shapes(*loaded, *model);
    loaded->threads = fitted.threads;
    return loaded;
}

}  // namespace mivela
