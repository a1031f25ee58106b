#include "binding/package_routines.h"

#include "binding/predict_routines.h"

namespace mivela::binding {

namespace {

// The record keeps the `name` pointer itself and makes no copy, so the text has to outlive the
// table; string literals do.
template <typename Routine>
PackageRoutine entry(const char* name, Routine* routine, int arg_count) {
    // Through void(*)(), the one function type that converts without a warning.
    return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), arg_count};
}

}  // namespace

const std::vector<PackageRoutine>& package_routines() {
    static const std::vector<PackageRoutine> routines{
        // predict() and the descriptions as data
        entry("mivela_predict", mivela_predict, 7),
        entry("mivela_tensor_table", mivela_tensor_table, 1),
        entry("mivela_tensor_type", mivela_tensor_type, 1),
    };
    return routines;
}

}  // namespace mivela::binding
