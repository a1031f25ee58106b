#include "lib/loading/zipmap_session.h"

#include <optional>
#include <vector>

#include "lib/errors/session_error.h"
#include "lib/loading/runtime_session.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/model_file/model_file_edit.h"
#include "lib/model_file/model_file_queries.h"

namespace mivela {

namespace {

// A sequence of maps from the labels' keys to floats, as the runtime describes a ZipMap's output.
ModelValueType zipmap_output_type(const DroppedZipMap& dropped) {
    MapType map{dropped.text_labels ? ElementType::String : ElementType::Int64, ElementType::Float32};
    return ModelValueType{SequenceType{std::make_shared<const ModelValueType>(ModelValueType{map})}};
}

// A float tensor of one or two dimensions whose last, if fixed, has one column per label (a
// shape the runtime could not work out is described as rank 0).
bool takes_zipmap(const SessionEntry& exposed, const DroppedZipMap& dropped) {
    const auto* tensor = std::get_if<TensorType>(&exposed.type.alternative);
    if (tensor == nullptr || tensor->element != ElementType::Float32 || tensor->dimensions.size() > 2) return false;
    if (tensor->dimensions.empty()) return true;
    int64_t columns = tensor->dimensions.back();
    return columns < 0 || static_cast<std::size_t>(columns) == dropped.columns.names.size();
}

// The model's bytes without the ZipMaps that can go, and what went.
struct ZipMapFreeCopy {
    std::vector<uint8_t> bytes;
    std::vector<DroppedZipMap> dropped;
};

std::optional<ZipMapFreeCopy> zipmap_free_copy(const void* bytes, std::size_t size, const Model& model) {
    ZipMapRewrite rewrite = zipmap_rewrite(model);
    if (rewrite.dropped.empty()) return std::nullopt;
    try {
        return ZipMapFreeCopy{edited_model_bytes(static_cast<const uint8_t*>(bytes), size, model, rewrite.edit),
                              std::move(rewrite.dropped)};
    } catch (const ModelFileError&) {
        return std::nullopt;
    }
}

std::shared_ptr<RuntimeSession> load_copy(const SessionBuilder& builder, ZipMapFreeCopy copy, const std::string& origin) {
    std::shared_ptr<RuntimeSession> loaded;
    try {
        loaded = load_runtime_session(builder, copy.bytes.data(), copy.bytes.size(), origin);
    } catch (const SessionError&) {
        return nullptr;  // the model as it is gets refused in the runtime's words about it
    }
    std::vector<uint8_t>().swap(copy.bytes);
    for (const DroppedZipMap& dropped : copy.dropped) {
        if (dropped.output >= loaded->output_entries.size()) return nullptr;
        SessionEntry& entry = loaded->output_entries[dropped.output];
        if (entry.name != dropped.tensor || !takes_zipmap(entry, dropped)) return nullptr;
        entry = SessionEntry{dropped.output_name, zipmap_output_type(dropped), true};
    }
    loaded->dropped_zipmaps = std::move(copy.dropped);
    return loaded;
}

}  // namespace

std::shared_ptr<RuntimeSession> load_without_zipmaps(const SessionBuilder& builder, const void* bytes, std::size_t size,
                                                     const Model& model, const std::string& origin) {
    std::optional<ZipMapFreeCopy> copy = zipmap_free_copy(bytes, size, model);
    return copy ? load_copy(builder, std::move(*copy), origin) : nullptr;
}

std::shared_ptr<RuntimeSession> load_file_without_zipmaps(const SessionBuilder& builder, const std::string& file,
                                                          const Model& model) {
    if (zipmap_rewrite(model).dropped.empty() || !external_data_locations(model).empty()) return nullptr;
    std::optional<ZipMapFreeCopy> copy;
    {
        std::optional<std::vector<char>> bytes = read_file_bytes(file);
        if (!bytes) return nullptr;
        // Edited as it reads now: the file may have changed since it was first read.
        copy = zipmap_free_copy(bytes->data(), bytes->size(), read_model_bytes(bytes->data(), bytes->size(), file));
    }
    return copy ? load_copy(builder, std::move(*copy), file) : nullptr;
}

const DroppedZipMap* dropped_zipmap(const RuntimeSession& session, const std::string& output) {
    for (const DroppedZipMap& dropped : session.dropped_zipmaps) {
        if (dropped.output_name == output) return &dropped;
    }
    return nullptr;
}

const std::string& fetched_name(const RuntimeSession& session, const std::string& output) {
    const DroppedZipMap* dropped = dropped_zipmap(session, output);
    return dropped == nullptr ? output : dropped->tensor;
}

}  // namespace mivela
