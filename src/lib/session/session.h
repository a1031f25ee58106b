// RSession: a loaded model, as R holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/handles/handles.h"
#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"
#include "lib/loading/runtime_session.h"
#include "lib/model_bytes/model_key.h"
#include "lib/session/tensor_info.h"
#include "lib/settings/session_settings.h"

namespace mivela {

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
    // The file the runtime wrote the profile to when profiling ended; empty before, so that a
    // second model_profile() can say where the first one read it.
    std::string profile_file;
    // The entry of the process's session cache that this session shares, if any.
    std::string cache_key;
    // The hashes of the model's bytes, as this process computed them; empty for a file.
    ModelKey model_key;
    std::optional<std::vector<TensorInfo>> input_info_cache;
    std::optional<std::vector<TensorInfo>> output_info_cache;
};

// The end of a session's profiling: the runtime writes its JSON file and names it, and this is
// its path. Throws SessionError (Inference) with the runtime's refusal.
std::string end_profiling(const RuntimeSession& session);

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::RSession> {
    static constexpr ClassId id = ClassId::RSession;
};
