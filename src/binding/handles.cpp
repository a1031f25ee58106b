/*
 * Ties C++ holder objects to R external pointers. make_handle hands a holder to a new pointer and
 * enters its address in a process-wide map; lookup_holder accepts a pointer only if the map knows
 * its address with the expected class. When R collects the pointer, finalize_handle removes the
 * entry, deletes the holder and raises the count for its class.
 */
#include "binding/handles.h"

#include <unordered_map>

#include "binding/binding_error.h"
#include "binding/convert.h"
#include "binding/r_access.h"
#include "binding/unwind.h"

namespace mivela::binding {

namespace {

struct ClassTexts {
    const char* tag;
    const char* class_name;
};

ClassTexts texts_of(ClassId id) {
    switch (id) {
        case ClassId::RSession: return {"mivela::RSession", "RSession"};
        case ClassId::TensorInfo: return {"mivela::TensorInfo", "TensorInfo"};
    }
    return {"", ""};
}

// Every holder that a live handle owns. A pointer's address is only followed once it is found
// here, so a foreign external pointer is never dereferenced.
std::unordered_map<const void*, HolderBase*>& live_holders() {
    static std::unordered_map<const void*, HolderBase*> holders;
    return holders;
}

// Indexed by the integer value of ClassId, so enumerator values must stay below 2 unless the array
// grows.
std::size_t destroyed_counts[2] = {0, 0};

void finalize_handle(SEXP pointer) {
    void* address = R_ExternalPtrAddr(pointer);
    R_SetExternalPtrTag(pointer, R_NilValue);
    auto& holders = live_holders();
    auto found = holders.find(address);
    // An address not in the map is skipped, so no holder is deleted twice.
    if (found != holders.end()) {
        HolderBase* holder = found->second;
        holders.erase(found);
        ++destroyed_counts[static_cast<int>(holder->id)];
        delete holder;
    }
    // A later lookup through this pointer then ends in NullHandle.
    R_ClearExternalPtr(pointer);
}

}  // namespace

namespace detail {

Protected make_handle(std::unique_ptr<HolderBase> holder) {
    ClassTexts texts = texts_of(holder->id);
    Protected pointer;
    {
        RAccessGuard guard;
        pointer = Protected(unwind_protect([&] {
            SEXP tag = Rf_protect(Rf_ScalarString(make_utf8_char(texts.tag)));
            SEXP made = R_MakeExternalPtr(holder.get(), tag, R_NilValue);
            Rf_unprotect(1);
            return made;
        }));
        // Entered before the finalizer is registered, because finalize_handle frees only what it
        // finds in the map.
        live_holders().emplace(holder.get(), holder.get());
        try {
            // TRUE asks R to run the finalizer at a normal exit of the session too.
            unwind_protect([&] { R_RegisterCFinalizerEx(pointer.get(), finalize_handle, TRUE); });
        } catch (...) {
            live_holders().erase(holder.get());
            R_ClearExternalPtr(pointer.get());  // the holder is destroyed with `holder`
            throw;
        }
        holder.release();  // the finalizer owns it from here
    }
    // From here a failure leaks nothing: the finalizer deletes the holder once R collects the
    // unclassed pointer.
    Protected class_name = text_result(texts.class_name);
    set_attribute(pointer.get(), R_ClassSymbol, class_name.get());
    return pointer;
}

HolderBase& lookup_holder(SEXP value, ClassId expected) {
    if (TYPEOF(value) != EXTPTRSXP) throw BindingError(BindingErrorKind::NotExternalPtr, value);
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr) throw BindingError(BindingErrorKind::NullHandle, value);
    auto found = live_holders().find(address);
    // The end test must come first, as it guards the read of the holder's id.
    if (found == live_holders().end() || found->second->id != expected) {
        throw BindingError(BindingErrorKind::WrongHandleClass, value, texts_of(expected).tag);
    }
    return *found->second;
}

}  // namespace detail

// Walks the whole map, so the cost grows with the live handles of both classes.
std::size_t live_handle_count(ClassId id) {
    std::size_t count = 0;
    for (const auto& entry : live_holders()) count += entry.second->id == id ? 1 : 0;
    return count;
}

}  // namespace mivela::binding

namespace mivela::binding {

std::size_t destroyed_handle_count(ClassId id) { return destroyed_counts[static_cast<int>(id)]; }

}  // namespace mivela::binding
