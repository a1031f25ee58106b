// RSession: a loaded model, as R holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/handles.h"
#include "binding/protection.h"
#include "binding/r_headers.h"
#include "lib/interruptible_run.h"
#include "lib/model_key.h"
#include "lib/model_value_type.h"
#include "lib/session_settings.h"
#include "lib/tensor_info.h"
#include "lib/zipmap_drop.h"
#include "runtime/owners.h"

namespace mivela {

struct SessionEntry {
    std::string name;
    ModelValueType type;
    // False for a tensor the model declares without a shape, which the runtime describes as if
    // it had rank 0; true when the model declares one, or when its file could not be read.
    bool shape_declared = true;
};

// The runtime's session with what it reported about its inputs and outputs, in model order.
// Shared, so that it outlives every value a run produces.
struct RuntimeSession {
    runtime::Session session;
    runtime::ort::OrtAllocator* allocator;  // the runtime's default allocator; never released
    std::vector<SessionEntry> input_entries;
    std::vector<SessionEntry> output_entries;
    // Initializers that a run may override by name, as extra inputs (predict(initializers =)).
    std::vector<SessionEntry> initializer_entries;
    mutable RunPace pace{};  // where predict()'s runs begin; not the model's state
    // The ZipMaps the session's copy of the model goes without (zipmap_session.h); the output
    // entries describe their outputs as the model declares them.
    std::vector<DroppedZipMap> dropped_zipmaps{};
};

using Shape = std::vector<int64_t>;

class RSession {
public:
    // `path` as the user gave it, kept and shown in errors; `file_name` as the file is opened.
    static RSession from_path(const std::string& path, const std::string& file_name);
    // A session over a runtime session made with `settings` from a model of `origin`
    // (session_source.h): `file` is the model's absolute path, or empty when it came from bytes
    // alone; the model path is then the origin, which names the bytes.
    static RSession over(std::shared_ptr<RuntimeSession> loaded, const std::string& file, const std::string& origin,
                         SessionSettings settings);

    binding::Protected get_input_info();
    binding::Protected get_output_info();
    const std::vector<std::string>& get_providers() const { return providers; }
    const std::string& get_model_path() const { return model_path; }
    binding::Protected run(SEXP inputs) const;

    std::shared_ptr<RuntimeSession> session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    std::vector<Shape> input_shapes;
    std::vector<Shape> output_shapes;
    std::vector<std::string> providers;
    std::string model_path;
    // The absolute path of the file the model was loaded from, fixed at load; empty for bytes.
    std::string model_file;
    // The file's stamp (file_stamp.h) taken just before the model was read from it, so that a
    // file changed since then is told apart; empty for bytes, or when it could not be read.
    std::string loaded_stamp;
    // Absent for sessions of from_path, which have the fixed settings.
    std::optional<SessionSettings> settings;
    // Whether the runtime profiles the session's runs (until profiling is ended).
    bool profiling = false;
    // The entry of the process's session cache that this session shares, if any.
    std::string cache_key;
    // The hashes of the model's bytes, as this process computed them; empty for a file.
    ModelKey model_key;
    std::optional<std::vector<TensorInfo>> input_info_cache;
    std::optional<std::vector<TensorInfo>> output_info_cache;
};

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::RSession> {
    static constexpr ClassId id = ClassId::RSession;
};
