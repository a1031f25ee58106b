#include "runtime/library_location.h"

#include <optional>

#include "runtime/bootstrap.h"
#include "runtime/environment_variables.h"
#include "runtime/file_metadata.h"

namespace mivela::runtime {

std::string locate_runtime_library() {
    // An explicit path is trusted as it is: a missing file shows up as a loader warning.
    std::optional<std::string> explicit_path = text_variable("ORT_DYLIB_PATH");
    if (explicit_path && !explicit_path->empty()) return *explicit_path;

    // R sets R_PACKAGE_DIR while it installs a package; an empty value still wins over
    // R_LIBS_USER. R_LIBS_USER may hold a ':'-separated list, and is deliberately used as one
    // string, so such a list finds nothing.
    std::optional<std::string> base = text_variable("R_PACKAGE_DIR");
    if (!base) base = text_variable("R_LIBS_USER");
    std::string candidate = base && !base->empty()
                                ? *base + runtime_subdirectory + runtime_file_name
                                : std::string(runtime_file_name);

    // Any existing file system entry passes, a directory included; opening it comes later.
    if (!path_exists(path_from_text(candidate))) throw LibraryNotFound();
    return candidate;
}

}  // namespace mivela::runtime
