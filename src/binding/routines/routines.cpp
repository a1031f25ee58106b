// Each routine names its conversions and its method; the frame does the rest.
#include "binding/routines/routines.h"

#include "binding/frame/frame.h"
#include "binding/handles/handles.h"
#include "binding/r_values/convert.h"
#include "binding/routines/metadata.h"
#include "binding/routines/wrapper_source.h"
#include "lib/session/session.h"
#include "lib/session/tensor_info.h"

using mivela::RSession;
using mivela::TensorInfo;
using namespace mivela::binding;

// Takes no arguments from R, so its argument list is empty; the R value is built inside the frame
// from module_metadata(), the same description that make_mivela_wrappers turns into source text.
SEXP wrap__get_mivela_metadata() {
    return run_routine("get_mivela_metadata", {}, [&] { return metadata_to_r(module_metadata()); });
}

SEXP wrap__make_mivela_wrappers(SEXP use_symbols, SEXP package_name) {
    // Both conversions run inside the lambda, so a refused argument fails within run_routine, as a
    // failure of the method itself does, and before any source is generated.
    return run_routine("make_mivela_wrappers", {use_symbols, package_name}, [&] {
        bool symbols = as_logical_scalar(use_symbols);
        std::string package = as_text(package_name);
        return text_result(make_wrapper_source(module_metadata(), symbols, package));
    });
}

SEXP wrap__RSession__from_path(SEXP path) {
    return run_routine("from_path", {path}, [&] {
        std::string given = as_text(path);
        // from_path gets the path twice: as the text given, and as a file path that as_file_path
        // makes from the R value itself, not from that text.
        return make_handle(RSession::from_path(given, as_file_path(path)));
    });
}

SEXP wrap__RSession__get_input_info(SEXP self) {
    // Input and output info go through exclusive_ref, while the other session getters and run go
    // through shared_ref.
    return run_routine("get_input_info", {self}, [&] { return exclusive_ref<RSession>(self).get_input_info(); });
}

SEXP wrap__RSession__get_output_info(SEXP self) {
    return run_routine("get_output_info", {self}, [&] { return exclusive_ref<RSession>(self).get_output_info(); });
}

SEXP wrap__RSession__get_providers(SEXP self) {
    return run_routine("get_providers", {self}, [&] { return texts_result(shared_ref<RSession>(self).get_providers()); });
}

SEXP wrap__RSession__get_model_path(SEXP self) {
    return run_routine("get_model_path", {self}, [&] { return text_result(shared_ref<RSession>(self).get_model_path()); });
}

SEXP wrap__RSession__run(SEXP self, SEXP inputs) {
    return run_routine("run", {self, inputs}, [&] {
        // The session is held as a const reference, so only const members of RSession can be
        // called in a run.
        const RSession& session = shared_ref<RSession>(self);
        return session.run(as_list(inputs));
    });
}

SEXP wrap__TensorInfo__new(SEXP name, SEXP shape, SEXP data_type) {
    return run_routine("new", {name, shape, data_type}, [&] {
        // Braces evaluate from left to right: when several arguments are unusable, the name's
        // failure is the one raised, then the shape's, then the data type's.
        TensorInfo info{as_text(name), as_integer_sequence(shape), as_text(data_type)};
        return make_handle(std::move(info));
    });
}

SEXP wrap__TensorInfo__get_name(SEXP self) {
    return run_routine("get_name", {self}, [&] { return text_result(shared_ref<TensorInfo>(self).name); });
}

SEXP wrap__TensorInfo__get_shape(SEXP self) {
    return run_routine("get_shape", {self}, [&] { return integers_result(shared_ref<TensorInfo>(self).shape); });
}

SEXP wrap__TensorInfo__get_data_type(SEXP self) {
    return run_routine("get_data_type", {self}, [&] { return text_result(shared_ref<TensorInfo>(self).data_type); });
}
