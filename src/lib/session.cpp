#include "lib/session.h"

#include "lib/runtime_session.h"
#include "lib/session_builder.h"
#include "lib/session_error.h"
#include "runtime/bootstrap.h"

namespace mivela {

namespace {
// Inputs and outputs are recorded with a placeholder shape; the model's own dimensions are
// kept in each entry's type.
const Shape placeholder_shape{-1};
// The builder registers the CPU provider only.
const std::vector<std::string> session_providers{"CPU"};
}  // namespace

RSession RSession::from_path(const std::string& path) {
    return converting_session_errors([&] {
        runtime::initialize_runtime(runtime::locate_runtime_library());
        SessionBuilder builder = make_session_builder();

        RSession loaded;
        loaded.session = load_runtime_session(builder, path);
        for (const SessionEntry& entry : loaded.session->input_entries) {
            loaded.input_names.push_back(entry.name);
            loaded.input_shapes.push_back(placeholder_shape);
        }
        for (const SessionEntry& entry : loaded.session->output_entries) {
            loaded.output_names.push_back(entry.name);
            loaded.output_shapes.push_back(placeholder_shape);
        }
        loaded.providers = session_providers;
        loaded.model_path = path;
        return loaded;
    });
}

}  // namespace mivela
