// Reading values out of R vectors. Reading an ALTREP vector runs its class's methods, which
// may allocate (a compact sequence expanding itself, a deferred string making its cells) or
// raise; those reads run under unwind protection. Ordinary vectors are read directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/r_access/r_headers.h"
#include "binding/r_access/unwind.h"

namespace mivela::binding {

// `read` must call only R's C interface (it may run inside r_call).
template <typename Read>
auto read_r_vector(SEXP vector, Read&& read) -> std::invoke_result_t<Read&> {
    if (!ALTREP(vector)) return read();
    return r_call(std::forward<Read>(read));
}

// Rf_inherits without its risk: the class of an S4 object is computed by R code.
inline bool inherits(SEXP value, const char* class_name) {
    return OBJECT(value) && r_call([&] { return static_cast<bool>(Rf_inherits(value, class_name)); });
}

// The values of an integer vector, fetched by regions: a compact sequence is never expanded.
inline std::vector<int32_t> integer_values(SEXP integers) {
    std::vector<int32_t> values(static_cast<std::size_t>(Rf_xlength(integers)));
    if (!values.empty()) {
        read_r_vector(integers, [&] { INTEGER_GET_REGION(integers, 0, Rf_xlength(integers), values.data()); });
    }
    return values;
}

// The bytes of a raw vector; no address for an empty one, for which R promises none.
struct RawBytes {
    const void* data = nullptr;
    std::size_t size = 0;
};
inline RawBytes raw_bytes(SEXP raw) {
    auto size = static_cast<std::size_t>(Rf_xlength(raw));
    if (size == 0) return {};
    return {read_r_vector(raw, [&] { return static_cast<const void*>(RAW(raw)); }), size};
}

}  // namespace mivela::binding
