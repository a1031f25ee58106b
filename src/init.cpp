// The library's only exported symbols, R_init_mivela and R_unload_mivela, and the .Call routine
// table they register, derived from the module description and the routine table. Loading
// registers the routines and does nothing else: the runtime is located and opened the first time
// a session is asked for. Unloading ends the library's own thread, whose code is about to go.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding/r_access/r_headers.h"
#include "binding/routines/metadata.h"
#include "binding/routines/package_routines.h"
#include "runtime/library_thread.h"

namespace {

using mivela::binding::RoutineRecord;

using mivela::binding::PackageRoutine;

// Plain C storage: R's registration may raise an R error, and the long jump must not pass
// over C++ objects. R copies what it keeps, so the table is freed right after. The module's
// routines come first, in the order of its description, then the package's own.
R_CallMethodDef* build_routine_table() {
    const auto metadata = mivela::binding::module_metadata();
    std::vector<const RoutineRecord*> records;
    for (const RoutineRecord& record : metadata.functions) records.push_back(&record);
    for (const auto& class_record : metadata.classes) {
        for (const RoutineRecord& record : class_record.methods) records.push_back(&record);
    }
    const std::vector<PackageRoutine>& own = mivela::binding::package_routines();
    std::size_t count = records.size() + own.size();
    auto* table = static_cast<R_CallMethodDef*>(std::calloc(count + 1, sizeof(R_CallMethodDef)));
    if (table == nullptr) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        table[i].name = strdup(records[i]->c_name.c_str());
        table[i].fun = records[i]->routine;
        table[i].numArgs = static_cast<int>(records[i]->args.size());
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
        R_CallMethodDef& slot = table[records.size() + i];
        slot.name = strdup(own[i].name);
        slot.fun = own[i].routine;
        slot.numArgs = static_cast<int>(own[i].arg_names.size());
    }
    return table;  // the last entry stays all zero
}

void free_routine_table(R_CallMethodDef* table) {
    for (R_CallMethodDef* entry = table; entry->name != nullptr; ++entry) std::free(const_cast<char*>(entry->name));
    std::free(table);
}

}  // namespace

// Registers the module's twelve .Call routines and the package's own, and turns off lookup of
// any other symbol.
extern "C" __attribute__((visibility("default"))) void R_init_mivela(DllInfo* library) {
    R_CallMethodDef* table = build_routine_table();
    if (table == nullptr) Rf_error("out of memory while registering mivela's routines");
    R_registerRoutines(library, nullptr, table, nullptr, nullptr);
    free_routine_table(table);
    R_useDynamicSymbols(library, FALSE);
    R_forceSymbols(library, FALSE);
}

extern "C" __attribute__((visibility("default"))) void R_unload_mivela(DllInfo*) {
    mivela::runtime::end_library_thread();
}
