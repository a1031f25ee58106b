#include "lib/loading/runtime_start.h"

#include <R_ext/Print.h>

#include <string>

#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "runtime/bootstrap.h"
#include "runtime/library_location.h"

namespace mivela {

namespace {

// Not a session error: users see the bare text as the failed evaluation, of a class of its own
// so that R can say why when the default install is damaged.
std::string located_runtime_library() {
    try {
        return runtime::locate_runtime_library();
    } catch (const runtime::LibraryNotFound& missing) {
        binding::Protected text = binding::text_result(missing.what());
        throw binding::BindingError(text.get(), "mivela_runtime_missing_error", binding::BindingError::no_runtime_code);
    }
}

// Initialization warnings go to R's console. Rprintf cannot raise an R error, so it is safe
// between C++ frames; "%s" keeps a percent sign in a path as it is.
void print_console_line(const char* text) {
    Rprintf("%s", text);
    Rprintf("%s", "\n");
}

}  // namespace

void start_runtime() { runtime::initialize_runtime(located_runtime_library(), print_console_line); }

}  // namespace mivela
