// The module's description of itself: its functions and classes with their routines. The
// registration at load time, the wrapper source generator and get_mivela_metadata all read it,
// so they always agree on names and argument counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace mivela::binding {

struct ArgRecord {
    std::string name;
    std::string arg_type;
    std::optional<std::string> default_value;  // R source for the generated wrapper
};

struct RoutineRecord {
    std::string doc;
    std::string native_name;
    std::string mod_name;
    std::string r_name;
    std::string c_name;
    std::vector<ArgRecord> args;
    std::string return_type;
    DL_FUNC routine;
    bool hidden;
    std::optional<bool> invisible;
};

struct ClassRecord {
    std::string doc;
    std::string name;
    std::vector<RoutineRecord> methods;
};

struct ModuleMetadata {
    std::string name;
    std::vector<RoutineRecord> functions;
    std::vector<ClassRecord> classes;
};

// Built afresh from fixed data on every call.
ModuleMetadata module_metadata();

// A declared type as stored in the description: qualified or parameterised types have every
// character other than an ASCII letter or digit written as "_" and two hex digits.
std::string stored_type_text(std::string_view declared);

// The nested R list that get_mivela_metadata returns.
Protected metadata_to_r(const ModuleMetadata& metadata);

}  // namespace mivela::binding
