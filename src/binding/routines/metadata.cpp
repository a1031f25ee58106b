/*
 * Builds the module's description as C++ records and turns such records into nested R lists.
 * module_metadata() assembles the records through routine(), method() and arg(), which pass the
 * declared types through stored_type_text() on the way in, so what is stored is already in its
 * escaped form. metadata_to_r() then walks the finished records from the module down to the
 * arguments of each routine. No state is kept between calls.
 */
#include "binding/routines/metadata.h"

#include <cstdio>

#include "binding/r_values/convert.h"
#include "binding/routines/routines.h"

namespace mivela::binding {

namespace {

// Deduces the wrapper's own signature, so wrappers of different arity all fit the one DL_FUNC
// field. The signature is lost in the cast, so a caller must go by the argument list of the same
// record.
template <typename Routine>
DL_FUNC routine_pointer(Routine* routine) {
    // Through void(*)(), the one function type that converts without a warning.
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine));
}

// The empty last field is the default value: no argument described here has one.
ArgRecord arg(std::string name, std::string_view declared_type) {
    return {std::move(name), stored_type_text(declared_type), std::nullopt};
}

// Fills a record whose three R-side names are all the same. `r_name` is therefore copied three
// times and must not be moved from, while `c_name`, `doc` and `args` are used once and can be.
RoutineRecord routine(std::string doc, std::string c_name, std::string r_name, std::vector<ArgRecord> args,
                      std::string_view return_type, DL_FUNC pointer, bool hidden) {
    return {std::move(doc), r_name,   r_name, r_name, std::move(c_name), std::move(args),
            stored_type_text(return_type), pointer, hidden, std::nullopt};
}

// The C name is put together from the class and the R name, so "RSession" and "run" give
// "wrap__RSession__run"; `pointer` has to be that same function. `r_name` is read twice in one
// call, whose arguments are evaluated in no fixed order, so it is copied and not moved.
RoutineRecord method(const std::string& class_name, std::string r_name, std::vector<ArgRecord> args,
                     std::string_view return_type, DL_FUNC pointer) {
    return routine("", "wrap__" + class_name + "__" + r_name, r_name, std::move(args), return_type, pointer, false);
}

// Values and names are two parallel lists, so a new field has to go in at the same place in both.
// An argument's default value is not carried into the R list.
Protected routine_to_r(const RoutineRecord& record) {
    std::vector<Protected> args;
    for (const ArgRecord& argument : record.args) {
        args.push_back(named_list_result({text_result(argument.name), text_result(argument.arg_type)},
                                         {"name", "arg_type"}));
    }
    // Three states: true and false become TRUE and FALSE, and an unset value becomes NA. routine()
    // leaves it unset, so the records built here give NA.
    int invisible = record.invisible ? (*record.invisible ? TRUE : FALSE) : NA_LOGICAL;
    return named_list_result(
        {text_result(record.doc), text_result(record.native_name), text_result(record.mod_name),
         text_result(record.r_name), text_result(record.c_name), list_result(args),
         text_result(record.return_type), logical_result(record.hidden ? TRUE : FALSE), logical_result(invisible)},
        {"doc", "native_name", "mod_name", "r_name", "c_name", "args", "return_type", "hidden", "invisible"});
}

Protected routines_to_r(const std::vector<RoutineRecord>& records) {
    std::vector<Protected> elements;
    for (const RoutineRecord& record : records) elements.push_back(routine_to_r(record));
    return list_result(elements);
}

}  // namespace

// For example, "std::vector<int32_t>" becomes "std_3a_3avector_3cint32_5ft_3e", its underscore
// escaped too, while a plain "int32_t" has neither "::" nor "<" and stays as it is.
std::string stored_type_text(std::string_view declared) {
    bool qualified = declared.find("::") != std::string_view::npos || declared.find('<') != std::string_view::npos;
    if (!qualified) return std::string(declared);
    std::string stored;
    // Read as unsigned, so that a byte above 0x7f is not sign-extended and still prints as two hex
    // digits.
    for (unsigned char c : declared) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            stored += static_cast<char>(c);
        } else {
            // Room for "_", two digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            stored += escaped;
        }
    }
    return stored;
}

// For methods that work on an object, `self` is listed as an ordinary first argument, so "run"
// counts two; "from_path" and "new" make an object and have no `self`.
ModuleMetadata module_metadata() {
    const std::string session = "RSession";
    const std::string tensor = "TensorInfo";
    return {
        "mivela",
        {
            routine("Metadata access function.", "wrap__get_mivela_metadata", "get_mivela_metadata", {},
                    "ModuleMetadata", routine_pointer(wrap__get_mivela_metadata), true),
            routine("Wrapper generator.", "wrap__make_mivela_wrappers", "make_mivela_wrappers",
                    {arg("use_symbols", "bool"), arg("package_name", "std::string")}, "std::string",
                    routine_pointer(wrap__make_mivela_wrappers), true),
        },
        {
            {"",
             session,
             {
                 method(session, "from_path", {arg("path", "std::string")}, "RSession",
                        routine_pointer(wrap__RSession__from_path)),
                 method(session, "get_input_info", {arg("self", session)}, "SEXP",
                        routine_pointer(wrap__RSession__get_input_info)),
                 method(session, "get_output_info", {arg("self", session)}, "SEXP",
                        routine_pointer(wrap__RSession__get_output_info)),
                 method(session, "get_providers", {arg("self", session)}, "std::vector<std::string>",
                        routine_pointer(wrap__RSession__get_providers)),
                 method(session, "get_model_path", {arg("self", session)}, "std::string",
                        routine_pointer(wrap__RSession__get_model_path)),
                 method(session, "run", {arg("self", session), arg("inputs", "SEXP")}, "SEXP",
                        routine_pointer(wrap__RSession__run)),
             }},
            {"",
             tensor,
             {
                 method(tensor, "new",
                        {arg("name", "std::string"), arg("shape", "std::vector<int32_t>"),
                         arg("data_type", "std::string")},
                        "TensorInfo", routine_pointer(wrap__TensorInfo__new)),
                 method(tensor, "get_name", {arg("self", tensor)}, "std::string",
                        routine_pointer(wrap__TensorInfo__get_name)),
                 method(tensor, "get_shape", {arg("self", tensor)}, "std::vector<int32_t>",
                        routine_pointer(wrap__TensorInfo__get_shape)),
                 method(tensor, "get_data_type", {arg("self", tensor)}, "std::string",
                        routine_pointer(wrap__TensorInfo__get_data_type)),
             }},
        },
    };
}

Protected metadata_to_r(const ModuleMetadata& metadata) {
    std::vector<Protected> classes;
    for (const ClassRecord& record : metadata.classes) {
        classes.push_back(named_list_result(
            {text_result(record.doc), text_result(record.name), routines_to_r(record.methods)},
            {"doc", "name", "methods"}));
    }
    // The classes go under the name "impls", not "classes" as in the C++ record.
    return named_list_result({text_result(metadata.name), routines_to_r(metadata.functions), list_result(classes)},
                             {"name", "functions", "impls"});
}

}  // namespace mivela::binding
