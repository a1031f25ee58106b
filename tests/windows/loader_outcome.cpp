/*
 * Tries to load one library and turns a LoaderError, an opened library's version or an
 * InternalFault into a line of text; other exceptions pass on to the caller.
 */
#include "loader_outcome.h"

#include <variant>

#include "runtime/fault.h"
#include "runtime/library_loader.h"

namespace mivela_test {

std::string loader_outcome(const std::string& path) {
    using namespace mivela::runtime;
    try {
        LoadResult result = load_runtime_library(path);
        if (auto* error = std::get_if<LoaderError>(&result)) return error->text();
        return std::string("opened ") + std::get<OpenedLibrary>(result).base->GetVersionString();
    } catch (const mivela::InternalFault& fault) {
        return std::string("fault: ") + fault.what();
    }
}

}  // namespace mivela_test
