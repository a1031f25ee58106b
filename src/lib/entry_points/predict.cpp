/*
 * Checks what R passes for a prediction against the inputs and outputs the model declares,
 * converts it, runs the model and returns the outputs as R values. predict_outputs() is the whole
 * path: it checks the output names, lets a Converter turn inputs and then initializer overrides
 * into InputValues, and only then runs the model. input_shapes(), shapes_fit_as_known() and
 * shape_fits() judge dims alone, without a run. input_key() describes the form of the inputs as a
 * text, without their elements. Refusals raised here are input validation SessionErrors, thrown
 * inside converting_session_errors().
 */
#include "lib/entry_points/predict.h"

#include <algorithm>
#include <memory>

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"
#include "lib/entry_points/tensors.h"
#include "lib/execution/execution.h"
#include "lib/inputs/declared_shapes.h"
#include "lib/inputs/inputs.h"
#include "lib/inputs/native_tensor.h"
#include "lib/inputs/r_dimensions.h"
#include "lib/inputs/typed_inputs.h"
#include "lib/outputs/output_values.h"
#include "lib/session/session.h"

namespace mivela {

namespace {

SessionError validation_failure(std::string detail) {
    return SessionError(SessionErrorKind::InputValidation, std::move(detail));
}

// The name must be among the entries, since the result of the search is used without a test.
// typed_inputs() passes the session's own input name or names that came through
// checked_input_names().
const SessionEntry& entry_named(const std::vector<SessionEntry>& entries, const std::string& name) {
    return *std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& entry) { return entry.name == name; });
}

// The type an input takes; an optional input takes the value it may hold.
const ModelValueType& input_type(const SessionEntry& entry) {
    // Only one layer is taken off: an optional inside an optional stays one, and the Converter
    // then refuses it. The reference points into `entry` or the type it shares, so it must not
    // outlive the entry.
    const ModelValueType* type = &entry.type;
    if (const auto* optional = std::get_if<OptionalType>(&type->alternative)) type = optional->contained.get();
    return *type;
}

[[noreturn]] void cannot_send(const std::string& name, const ModelValueType& type) {
    throw validation_failure("Input '" + name + "' is a " + type_text(type) + ", which mivela cannot send");
}

// The runtime refuses a tensor whose dimensions differ from those the model fixes; caught here, the
// call is refused before anything runs, so that predict() can explain it (and need not run twice).
void require_declared_dims(const std::string& name, const std::vector<int64_t>& dims, const TensorType& declared, bool rank0) {
    if (!dims_fit(dims, declared.dimensions, rank0)) {
        throw validation_failure("Input '" + name + "' has dims " + dimensions_text(dims) + ", which its declared shape " +
                                 dimensions_text(declared.dimensions) + " does not take");
    }
}

// The dims R gives, or else the value's own; a single value without dim goes as rank 0 to an
// input the model declares of rank 0 (not to one declared without a shape, which takes any).
InputLayout layout_of(SEXP value, SEXP dims, const std::string& name, bool shape_declared, const TensorType& declared,
                      bool reverse_axes) {
    if (dims != R_NilValue) return InputLayout{dims_given(dims, name), reverse_axes};
    // A value of length one that has a dim attribute, such as a 1 x 1 matrix, does not count as a
    // single value and keeps its dims.
    bool scalar = Rf_xlength(value) == 1 && Rf_getAttrib(value, R_DimSymbol) == R_NilValue;
    if (scalar && shape_declared && declared.dimensions.empty()) return InputLayout{{}, reverse_axes};
    return InputLayout{dimensions_of(value), reverse_axes};
}

// Turns one R value into the InputValue its declared type asks for. operator() chooses by type;
// sequence() and map() build their parts through tensor(), so handles, dims and text follow the
// same rules inside a composite. It holds references only, so session, request and warnings must
// outlive it, and the const methods can still add to the caller's warnings.
struct Converter {
    const RSession& session;
    const PredictRequest& request;
    InputWarnings& warnings;

    // `rank0`: the model declares the tensor with no dimensions (declares_rank0()).
    InputValue tensor(const std::string& name, SEXP value, SEXP dims, bool shape_declared, const TensorType& declared,
                      bool rank0 = false) const {
        // Handles come first because they bring their own dimensions: `dims`, reverse_axes and
        // na_string play no part for them.
        if (is_tensor_handle(value)) {
            const NativeTensor& held = held_tensor(value);
            InputValue input = tensor_handle_input(name, held, declared.element);
            require_declared_dims(name, held.dimensions, declared, rank0);
            return input;
        }
        if (!Rf_isVectorAtomic(value)) {
            throw validation_failure("Input '" + name + "' takes a tensor: a vector, matrix or array");
        }
        InputLayout layout = layout_of(value, dims, name, shape_declared, declared, request.reverse_axes);
        // Checked before either conversion, so a misfit is refused without converting any element.
        require_declared_dims(name, layout.dimensions, declared, rank0);
        // Text needs the replacement for NA and the session's allocator; the numeric route needs
        // neither, but may add warnings.
        if (declared.element == ElementType::String) {
            return text_tensor_input(name, value, layout, request.na_string, session.session->allocator);
        }
        return numeric_tensor_input(name, value, declared.element, layout, warnings);
    }

    // A list of arrays, one tensor each; `dims` is NULL or a list beside it.
    InputValue sequence(const std::string& name, SEXP value, SEXP dims, const ModelValueType& type) const {
        // std::get throws for any other alternative, so the caller must have tested for a
        // sequence, as operator() does.
        const auto& declared = std::get<SequenceType>(type.alternative);
        const auto* element = std::get_if<TensorType>(&declared.element->alternative);
        // A sequence of maps can be read from a model, but only sequences of tensors can be sent.
        if (element == nullptr) cannot_send(name, type);
        if (TYPEOF(value) != VECSXP || Rf_xlength(value) == 0) {
            throw validation_failure("Input '" + name + "' takes a sequence: a list of one or more arrays");
        }
        // A `dims` that is not a list of the same length is passed over, and each array then goes
        // with its own dims.
        bool dims_beside = TYPEOF(dims) == VECSXP && Rf_xlength(dims) == Rf_xlength(value);
        std::vector<InputValue> parts;
        for (R_xlen_t k = 0; k < Rf_xlength(value); ++k) {
            // Errors name the part as R would index it: the first array of input x is x[[1]].
            std::string part_name = name + "[[" + std::to_string(k + 1) + "]]";
            // With shape_declared true, a single number without dim is laid out as rank 0 when the
            // element type lists no dimensions.
            parts.push_back(tensor(part_name, VECTOR_ELT(value, k), dims_beside ? VECTOR_ELT(dims, k) : R_NilValue, true, *element));
        }
        return composite_input(name, std::move(parts), runtime::ort::value_kind::sequence);
    }

    // list(keys, values): keys as text or whole numbers, values beside them.
    InputValue map(const std::string& name, SEXP value, const MapType& declared) const {
        if (TYPEOF(value) != VECSXP || Rf_xlength(value) != 2) {
            throw validation_failure("Input '" + name + "' takes a map: a named vector, its names the keys");
        }
        SEXP keys = VECTOR_ELT(value, 0);
        SEXP values = VECTOR_ELT(value, 1);
        if (!Rf_isVectorAtomic(keys) || !Rf_isVectorAtomic(values) || Rf_xlength(keys) != Rf_xlength(values)) {
            throw validation_failure("Input '" + name + "' takes a map: a named vector, its names the keys");
        }
        // MapType carries no lengths, so both tensors are declared as rank 1 with the length just
        // given: three keys and three values are each declared [3].
        TensorType key_type{declared.key, {Rf_xlength(keys)}, {""}};
        TensorType value_type{declared.value, {Rf_xlength(values)}, {""}};
        std::vector<InputValue> parts;
        // The order matters: the runtime builds a map from its keys first and its values second.
        parts.push_back(tensor(name + " (keys)", keys, R_NilValue, true, key_type));
        parts.push_back(tensor(name, values, R_NilValue, true, value_type));
        return composite_input(name, std::move(parts), runtime::ort::value_kind::map);
    }

    // Chooses by the type inside an optional, but the final refusal shows entry.type, so the
    // message names the type as the model declares it. A map takes no dims, so they are not passed
    // on.
    InputValue operator()(const SessionEntry& entry, SEXP value, SEXP dims) const {
        const ModelValueType& type = input_type(entry);
        if (const auto* tensor_type = std::get_if<TensorType>(&type.alternative)) {
            return tensor(entry.name, value, dims, entry.shape_declared, *tensor_type, declares_rank0(entry));
        }
        if (std::holds_alternative<SequenceType>(type.alternative)) return sequence(entry.name, value, dims, type);
        if (const auto* map_type = std::get_if<MapType>(&type.alternative)) return map(entry.name, value, *map_type);
        cannot_send(entry.name, entry.type);
    }
};

// NULL counts as a list, so it goes through the check of input names and is not taken for the
// value of a single input.
bool is_list(SEXP value) { return TYPEOF(value) == VECSXP || value == R_NilValue; }

InputValues typed_inputs(const Converter& convert) {
    const RSession& session = convert.session;
    const PredictRequest& request = convert.request;
    InputValues values;
    if (!is_list(request.inputs)) {
        // A bare value carries no input name, so it can only be matched when the model has exactly
        // one input. It goes with its own dims; request.dims is not consulted on this path.
        if (session.input_names.size() != 1) {
            throw validation_failure("The model has " + std::to_string(session.input_names.size()) +
                                     " inputs: give them in a list named by input");
        }
        const std::string& name = session.input_names.front();
        values.emplace(name, convert(entry_named(session.session->input_entries, name), request.inputs, R_NilValue));
        return values;
    }
    std::vector<std::string> names = checked_input_names(session, request.inputs);
    // dims are matched to inputs by position, so the loop below needs both lists to have the same
    // length.
    if (request.dims != R_NilValue && (TYPEOF(request.dims) != VECSXP || Rf_xlength(request.dims) != Rf_xlength(request.inputs))) {
        throw validation_failure("dims must be NULL or a list with one element per input");
    }
    // names[i] belongs to element i of the list, and the entry is then looked up by name, so the
    // list need not follow the model's order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto position = static_cast<R_xlen_t>(i);
        SEXP dims = request.dims == R_NilValue ? R_NilValue : VECTOR_ELT(request.dims, position);
        const SessionEntry& entry = entry_named(session.session->input_entries, names[i]);
        values.insert_or_assign(names[i], convert(entry, VECTOR_ELT(request.inputs, position), dims));
    }
    return values;
}

// Overrides of initializers go with the inputs, by name.
void add_initializers(const Converter& convert, InputValues& values) {
    // Runs after typed_inputs(), because the test for duplicates looks at the names already in
    // `values`.
    SEXP given = convert.request.initializers;
    if (given == R_NilValue) return;
    if (TYPEOF(given) != VECSXP) throw validation_failure("initializers must be a list named by initializer");
    std::vector<std::string> names = binding::utf8_texts(Rf_getAttrib(given, R_NamesSymbol));
    const std::vector<SessionEntry>& known = convert.session.session->initializer_entries;
    // The loop pairs names and values by position, so a list without one name per element is
    // refused.
    if (names.size() != static_cast<std::size_t>(Rf_xlength(given))) {
        throw validation_failure("initializers must be a list named by initializer");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto found = std::find_if(known.begin(), known.end(), [&](const SessionEntry& entry) { return entry.name == names[i]; });
        if (found == known.end()) throw validation_failure("The model has no initializer '" + names[i] + "' that a run can override");
        // Catches a name that was already given as an input as well as one that appears twice in
        // this list.
        if (values.count(names[i]) != 0) throw validation_failure("Initializer '" + names[i] + "' is given more than once");
        // There is no separate dims argument for initializers, so each value goes with its own
        // dims.
        values.emplace(names[i], convert(*found, VECTOR_ELT(given, static_cast<R_xlen_t>(i)), R_NilValue));
    }
}

std::vector<std::string> requested_outputs(const RSession& session, const std::vector<std::string>& chosen) {
    // No choice means all outputs in the session's order; a choice keeps the order the caller
    // gave.
    if (chosen.empty()) return session.output_names;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::string& name = chosen[i];
        if (std::find(session.output_names.begin(), session.output_names.end(), name) == session.output_names.end()) {
            throw validation_failure("The model has no output '" + name + "'");
        }
        // Searches only the names before position i, so the first of two equal names passes and
        // the second is refused: for a, b, a the error comes at i = 2.
        if (std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i), name) != chosen.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw validation_failure("Output '" + name + "' is asked for more than once");
        }
    }
    return chosen;
}

// An input or an initializer, by name.
const SessionEntry& entry_of(const RSession& session, const std::string& name) {
    // Inputs are searched first, so an input wins over an initializer of the same name.
    for (const auto* entries : {&session.session->input_entries, &session.session->initializer_entries}) {
        auto found = std::find_if(entries->begin(), entries->end(), [&](const SessionEntry& entry) { return entry.name == name; });
        if (found != entries->end()) return *found;
    }
    throw validation_failure("The model has no input or initializer '" + name + "'");
}

}  // namespace

namespace {

// Returns one element per entry, in the order of the entries; an element without a value means
// that no dims are given for that input.
std::vector<std::optional<std::vector<int64_t>>> shapes_given(const std::vector<SessionEntry>& entries, SEXP shapes) {
    if (TYPEOF(shapes) != VECSXP || Rf_xlength(shapes) != static_cast<R_xlen_t>(entries.size())) {
        throw validation_failure("The shapes must be a list with one element per input");
    }
    std::vector<std::optional<std::vector<int64_t>>> dims;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SEXP given = VECTOR_ELT(shapes, static_cast<R_xlen_t>(i));
        // A list stands for a sequence or a map, which has no single set of dims, so it is left
        // open just like NULL.
        if (given == R_NilValue || TYPEOF(given) == VECSXP) {
            dims.emplace_back();
        } else if (is_tensor_handle(given)) {
            dims.emplace_back(described_tensor(given).dimensions);
        } else {
            dims.emplace_back(dims_given(given, entries[i].name));
        }
    }
    return dims;
}

}  // namespace

binding::Protected input_shapes(const RSession& session, SEXP shapes) {
    return converting_session_errors([&] {
        const std::vector<SessionEntry>& entries = session.session->input_entries;
        InputShapes fit = fit_input_shapes(entries, shapes_given(entries, shapes));
        // The batch size goes to R as a double, since R's integers have 32 bits; without a batch
        // the element is NULL.
        binding::Protected batch = fit.batch ? binding::doubles_result({static_cast<double>(*fit.batch)}) : binding::Protected(R_NilValue);
        return binding::named_list_result({binding::integers_result({static_cast<int32_t>(fit.misfit)}), batch,
                                           binding::integers_result(fit.shared)},
                                          {"misfit", "batch", "shared"});
    });
}

// Tells whether new shapes lead to the same result as before: no misfit, nothing in `shared`, and
// the batch the caller already knows. `batch` takes the form that input_shapes() returns it in.
bool shapes_fit_as_known(const RSession& session, SEXP shapes, SEXP batch) {
    return converting_session_errors([&] {
        if (batch != R_NilValue && (TYPEOF(batch) != REALSXP || Rf_xlength(batch) != 1)) {
            throw validation_failure("The batch must be NULL or one number");
        }
        const std::vector<SessionEntry>& entries = session.session->input_entries;
        InputShapes fit = fit_input_shapes(entries, shapes_given(entries, shapes));
        // NULL matches only a fit without a batch, and a number only a fit with an equal one. The
        // comparison is made in double, as input_shapes() handed the size out; NA or NaN equals
        // nothing and gives false.
        bool same_batch = batch == R_NilValue ? !fit.batch : fit.batch && static_cast<double>(*fit.batch) == REAL(batch)[0];
        return fit.misfit == 0 && fit.shared.empty() && same_batch;
    });
}

bool shape_fits(const RSession& session, const std::string& name, SEXP shape) {
    return converting_session_errors([&] { return entry_dims_fit(entry_of(session, name), dims_given(shape, name)); });
}

namespace {

// Each part with its length first, so that no two values run together into one text.
void add_part(std::string& key, std::string_view part) {
    // The parts "1" and "23" give 1:12:23, while "12" and "3" give 2:121:3, although both pairs
    // join to 123.
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

void add_texts(std::string& key, SEXP texts) {
    // The count comes first, so the end of the texts is fixed and later parts cannot be taken for
    // more of them.
    add_part(key, std::to_string(Rf_xlength(texts)));
    for (R_xlen_t i = 0; i < Rf_xlength(texts); ++i) {
        SEXP cell = STRING_ELT(texts, i);
        // The same bytes under another encoding mark are another text, so the mark belongs to the
        // key.
        add_part(key, std::to_string(static_cast<int>(Rf_getCharCE(cell))));
        add_part(key, binding::char_text(cell));
    }
}

// The classes whose values predict()'s checks treat by their class alone: a factor for a text
// input, bit64's integers. Any other class may have methods (dim(), length()) that the checks call.
bool plain_class(SEXP classes) {
    if (classes == R_NilValue) return true;
    // Reading the elements of an ALTREP vector may call methods of its class, so such a vector is
    // refused before it is read.
    if (TYPEOF(classes) != STRSXP || ALTREP(classes)) return false;
    std::vector<std::string_view> names;
    for (R_xlen_t i = 0; i < Rf_xlength(classes); ++i) names.push_back(binding::char_text(STRING_ELT(classes, i)));
    using list = std::vector<std::string_view>;
    // The whole vector must match, order included: a factor with one more class in front is
    // refused, since that class may bring methods.
    return names == list{"integer64"} || names == list{"factor"} || names == list{"ordered", "factor"};
}

// An onnx_tensor is known by its element type and rank: a cache that grows at every step keeps
// its key, and R fits its dims to the model's again at every call (known_inputs()). One that
// arrived empty from another process gets no key, so the full checks refuse it.
bool add_tensor(std::string& key, SEXP value) {
    const NativeTensor* tensor = nullptr;
    // Only this refusal means "no key"; any other exception goes on to the caller.
    try {
        tensor = &described_tensor(value);
    } catch (const binding::ClassedRefusal&) {
        return false;
    }
    add_part(key, "tensor " + std::to_string(static_cast<int>(tensor->element)) + " rank " + std::to_string(tensor->dimensions.size()));
    return true;
}

// Adds the type, the class and the dims or length of a value, never its elements. False means that
// the value cannot be keyed; `key` may then hold some of its parts and must be dropped, as
// input_key() does.
bool add_value(std::string& key, SEXP value) {
    if (is_tensor_handle(value)) return add_tensor(key, value);
    // Lists, as given for a sequence or a map, are not atomic and so get no key.
    if (!Rf_isVectorAtomic(value) || IS_S4_OBJECT(value)) return false;
    SEXP classes = Rf_getAttrib(value, R_ClassSymbol);
    if (!plain_class(classes)) return false;
    add_part(key, std::to_string(TYPEOF(value)));
    if (classes != R_NilValue) add_texts(key, classes);
    SEXP dims = Rf_getAttrib(value, R_DimSymbol);
    // A plain vector is known by its length and an array by its dims, so a vector of two and a
    // one-dimensional array of two get different keys.
    if (dims == R_NilValue) {
        add_part(key, "length " + std::to_string(Rf_xlength(value)));
        return true;
    }
    if (TYPEOF(dims) != INTSXP) return false;
    std::string text = "dims";
    // A 2 x 3 matrix gives "dims 2 3"; the rank shows in how many sizes follow.
    for (int32_t size : binding::integer_values(dims)) text += " " + std::to_string(size);
    add_part(key, text);
    return true;
}

}  // namespace

// Equal keys mean inputs of the same form; NULL means that no key can be given. The double vector
// c(1, 2) gives "value 2:148:length 2": its type number 14, then its length.
binding::Protected input_key(SEXP newdata) {
    std::string key;
    if (Rf_isVectorAtomic(newdata)) {
        key = "value ";
        if (!add_value(key, newdata)) return binding::Protected(R_NilValue);
        return binding::text_result(key);
    }
    SEXP names = Rf_getAttrib(newdata, R_NamesSymbol);
    // A list with a class, such as a data frame, may have methods of its own, and a list without
    // names cannot be matched to inputs; neither gets a key.
    if (TYPEOF(newdata) != VECSXP || OBJECT(newdata) || TYPEOF(names) != STRSXP || ALTREP(names)) return binding::Protected(R_NilValue);
    key = "list ";
    add_texts(key, names);
    for (R_xlen_t i = 0; i < Rf_xlength(newdata); ++i) {
        // One element without a key leaves the whole list without one, since a partial key would
        // hide a difference.
        if (!add_value(key, VECTOR_ELT(newdata, i))) return binding::Protected(R_NilValue);
    }
    return binding::text_result(key);
}

binding::Protected predict_outputs(const RSession& session, const PredictRequest& request) {
    return converting_session_errors([&] {
        // Comes first, so a wrong output name is refused before any input is converted.
        std::vector<std::string> requested = requested_outputs(session, request.outputs);
        InputWarnings warnings;
        Converter convert{session, request, warnings};
        InputValues inputs = typed_inputs(convert);
        add_initializers(convert, inputs);
        // R code may run while R's thread waits for the run (event handlers), and could close
        // the session: the model stays loaded until this call is done with it.
        std::shared_ptr<RuntimeSession> model = session.session;
        std::vector<OutputValue> outputs = execute_model(*model, std::move(inputs), requested, OutputFacts::presence,
                                                             RunMode::interruptible, request.control);
        OutputOptions options{request.reverse_axes, request.integer64};
        // Without tensors to keep, the outputs are only read; otherwise they are moved into the
        // call, so `outputs` must not be used after this.
        binding::Protected values =
            request.tensors.empty() ? predicted_outputs(outputs, model->allocator, options)
                                    : outputs_keeping_tensors(std::move(outputs), model->allocator, options, request.tensors, request.origin);
        // R raises them once the call is done, where a warning cannot jump over this frame.
        if (!warnings.empty()) {
            binding::Protected texts = binding::texts_result(warnings);
            // Rf_install() may allocate and so raise an R error, which is why it goes through
            // r_call(). The attribute is set only when there are warnings.
            binding::set_attribute(values.get(), binding::r_call([] { return Rf_install("mivela_warnings"); }), texts.get());
        }
        return values;
    });
}

}  // namespace mivela
