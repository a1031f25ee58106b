/*
 * Turns what a session recorded of its tensors into nested R lists. Each entry becomes a named
 * list whose type is described by a visitor, which calls back into type_description when a type
 * holds another. The lists are built from the innermost value outwards, each held as
 * binding::Protected.
 */
#include "lib/session/descriptions.h"

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "lib/session/session.h"

namespace mivela {

namespace {

// Rf_allocVector can leave by an R error, hence r_call, and the lambda holds no C++ object with a
// destructor. The vector needs no protection inside it, as nothing else is allocated before it is
// returned. Dims {-1, 4} give c(NA, 4).
binding::Protected dims_result(const std::vector<int64_t>& dims) {
    return binding::Protected(binding::r_call([&] {
        SEXP vector = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(dims.size()));
        for (std::size_t i = 0; i < dims.size(); ++i) REAL(vector)[i] = dims[i] < 0 ? NA_REAL : static_cast<double>(dims[i]);
        return vector;
    }));
}

// One overload per alternative, picked by std::visit. Sequence and Optional recurse; Tensor and
// Map end the recursion.
struct DescriptionWriter {
    binding::Protected operator()(const TensorType& tensor) const {
        return binding::named_list_result(
            {binding::text_result("Tensor"), binding::text_result(element_type_name(tensor.element)),
             dims_result(tensor.dimensions), binding::texts_result(tensor.dimension_symbols)},
            {"kind", "element_type", "dims", "symbols"});
    }
    binding::Protected operator()(const SequenceType& sequence) const {
        return binding::named_list_result({binding::text_result("Sequence"), type_description(*sequence.element)},
                                          {"kind", "element"});
    }
    binding::Protected operator()(const MapType& map) const {
        return binding::named_list_result({binding::text_result("Map"), binding::text_result(element_type_name(map.key)),
                                           binding::text_result(element_type_name(map.value))},
                                          {"kind", "key", "value"});
    }
    binding::Protected operator()(const OptionalType& optional) const {
        return binding::named_list_result({binding::text_result("Optional"), type_description(*optional.contained)},
                                          {"kind", "element"});
    }
};

binding::Protected entries_result(const std::vector<SessionEntry>& entries) {
    std::vector<binding::Protected> described;
    described.reserve(entries.size());
    for (const SessionEntry& entry : entries) {
        // shape_declared goes beside the type because a tensor without a declared shape is
        // described with rank 0, and its empty dims alone would look like a scalar's.
        described.push_back(binding::named_list_result(
            {binding::text_result(entry.name), type_description(entry.type), binding::logical_result(entry.shape_declared)},
            {"name", "type", "shape_declared"}));
    }
    return binding::list_result(described);
}

}  // namespace

binding::Protected type_description(const ModelValueType& type) { return std::visit(DescriptionWriter{}, type.alternative); }

// The session must hold a runtime session: the pointer is not checked.
binding::Protected tensor_table(const RSession& session) {
    return binding::named_list_result({entries_result(session.session->input_entries), entries_result(session.session->output_entries),
                                       entries_result(session.session->initializer_entries)},
                                      {"inputs", "outputs", "initializers"});
}

}  // namespace mivela
