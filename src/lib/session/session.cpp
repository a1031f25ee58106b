#include "lib/session/session.h"

#include <filesystem>

#include "lib/errors/runtime_failure.h"
#include "lib/errors/session_error.h"
#include "lib/loading/runtime_session.h"
#include "lib/loading/runtime_start.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/settings/session_builder.h"
#include "runtime/api_table.h"
#include "runtime/owners.h"

namespace mivela {

namespace {
// Inputs and outputs are recorded with a placeholder shape; the model's own dimensions are
// kept in each entry's type.
const Shape placeholder_shape{-1};
// The builder registers the CPU provider only.
const std::vector<std::string> session_providers{"CPU"};

// Fixed at load, so that a later change of the working directory cannot point elsewhere.
std::string absolute_file(const std::string& file_name) {
    std::error_code failure;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(file_name), failure);
    return failure ? file_name : absolute.lexically_normal().u8string();
}

RSession describing(std::shared_ptr<RuntimeSession> loaded) {
    RSession described;
    described.session = std::move(loaded);
    for (const SessionEntry& entry : described.session->input_entries) {
        described.input_names.push_back(entry.name);
        described.input_shapes.push_back(placeholder_shape);
    }
    for (const SessionEntry& entry : described.session->output_entries) {
        described.output_names.push_back(entry.name);
        described.output_shapes.push_back(placeholder_shape);
    }
    described.providers = session_providers;
    return described;
}

}  // namespace

RSession RSession::from_path(const std::string& path, const std::string& file_name) {
    return converting_session_errors([&] {
        start_runtime();
        SessionBuilder builder = make_session_builder();
        std::string file = absolute_file(file_name);
        // Read once, before the runtime reads it: a change while it reads then shows as a change.
        StampedModelFile read = read_stamped_model_file(file);
        std::shared_ptr<RuntimeSession> runtime_session = load_runtime_session(builder, path, file_name);
        // What the runtime does not tell about the inputs. The model loaded, so a file that this
        // reader could not read only leaves that unknown.
        if (read.model) note_declared_shapes(*runtime_session, *read.model);
        RSession loaded = describing(std::move(runtime_session));
        loaded.model_path = path;
        loaded.model_file = std::move(file);
        loaded.loaded_stamp = std::move(read.stamp);
        return loaded;
    });
}

RSession RSession::over(std::shared_ptr<RuntimeSession> loaded, const std::string& file, const std::string& origin,
                        SessionSettings settings) {
    RSession session = describing(std::move(loaded));
    session.model_path = file.empty() ? origin : file;
    session.model_file = file;
    session.settings = std::move(settings);
    return session;
}

std::string end_profiling(const RuntimeSession& session) {
    return rewording_runtime_failures(as_session_error(SessionErrorKind::Inference, "Failed to end profiling: "), [&] {
        char* name = nullptr;
        runtime::check(runtime::api().call<runtime::ort::member::SessionEndProfiling>(session.session.get(),
                                                                                      session.allocator, &name));
        return runtime::take_allocated_text(session.allocator, name);
    });
}

}  // namespace mivela
