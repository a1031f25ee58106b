#include "lib/session.h"

#include <R_ext/Print.h>

#include "binding/binding_error.h"
#include "binding/convert.h"
#include "lib/runtime_session.h"
#include "lib/session_builder.h"
#include "lib/session_error.h"
#include "runtime/bootstrap.h"
#include "runtime/library_location.h"

namespace mivela {

namespace {
// Inputs and outputs are recorded with a placeholder shape; the model's own dimensions are
// kept in each entry's type.
const Shape placeholder_shape{-1};
// The builder registers the CPU provider only.
const std::vector<std::string> session_providers{"CPU"};

// Not a session error: users see the bare text as the failed evaluation.
std::string located_runtime_library() {
    try {
        return runtime::locate_runtime_library();
    } catch (const runtime::LibraryNotFound& missing) {
        binding::Protected text = binding::text_result(missing.what());
        throw binding::BindingError(binding::BindingErrorKind::Evaluation, text.get());
    }
}

// Initialization warnings go to R's console. Rprintf cannot raise an R error, so it is safe
// between C++ frames; "%s" keeps a percent sign in a path as it is.
void print_console_line(const char* text) {
    Rprintf("%s", text);
    Rprintf("%s", "\n");
}

}  // namespace

RSession RSession::from_path(const std::string& path, const std::string& file_name) {
    return converting_session_errors([&] {
        runtime::initialize_runtime(located_runtime_library(), print_console_line);
        SessionBuilder builder = make_session_builder();

        RSession loaded;
        loaded.session = load_runtime_session(builder, path, file_name);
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
