#include "binding/package_routines.h"

namespace mivela::binding {

namespace {

template <typename Routine>
PackageRoutine entry(const char* name, Routine* routine, int arg_count) {
    // Through void(*)(), the one function type that converts without a warning.
    return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), arg_count};
}

}  // namespace

const std::vector<PackageRoutine>& package_routines() {
    static const std::vector<PackageRoutine> routines{};
    return routines;
}

}  // namespace mivela::binding
