#include "binding/handles/handles.h"

#include <unordered_map>

#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"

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
        case ClassId::Tensor: return {"mivela::OnnxTensor", "onnx_tensor"};
        case ClassId::NativeServer: return {"mivela::NativeServer", "mivela_native_server"};
    }
    return {"", ""};
}

// Every holder that a live handle owns. A pointer's address is only followed once it is found
// here, so a foreign external pointer is never dereferenced.
std::unordered_map<const void*, HolderBase*>& live_holders() {
    static std::unordered_map<const void*, HolderBase*> holders;
    return holders;
}

std::size_t destroyed_counts[class_id_count] = {};
static_assert(static_cast<int>(ClassId::NativeServer) + 1 == class_id_count, "a count per class of handle");

void destroy_holder(void* address) {
    auto& holders = live_holders();
    auto found = holders.find(address);
    if (found != holders.end()) {
        HolderBase* holder = found->second;
        holders.erase(found);
        ++destroyed_counts[static_cast<int>(holder->id)];
        delete holder;
    }
}

void finalize_handle(SEXP pointer) {
    void* address = R_ExternalPtrAddr(pointer);
    R_SetExternalPtrTag(pointer, R_NilValue);
    destroy_holder(address);
    R_ClearExternalPtr(pointer);
}

// The tag and the class attribute of a class's handles, made once and shared by all of them
// (R copies a shared value before changing it): a loop that makes a handle per call (a tensor
// per run) then allocates only the pointer. Under unwind_protect().
SEXP shared_text(SEXP& slot, const char* text) {
    if (slot == nullptr) {
        SEXP made = Rf_ScalarString(make_utf8_char(text));
        R_PreserveObject(made);
        MARK_NOT_MUTABLE(made);
        slot = made;
    }
    return slot;
}

SEXP shared_tag(ClassId id) {
    static SEXP tags[class_id_count] = {};
    return shared_text(tags[static_cast<int>(id)], texts_of(id).tag);
}

SEXP shared_class(ClassId id) {
    static SEXP classes[class_id_count] = {};
    return shared_text(classes[static_cast<int>(id)], texts_of(id).class_name);
}

// Puts `holder` at the pointer's address, with the finalizer that will destroy it. On failure
// the pointer is left empty and the holder is destroyed with `holder`.
void attach_holder(SEXP pointer, std::unique_ptr<HolderBase>& holder) {
    live_holders().emplace(holder.get(), holder.get());
    try {
        unwind_protect([&] { R_RegisterCFinalizerEx(pointer, finalize_handle, TRUE); });
    } catch (...) {
        live_holders().erase(holder.get());
        R_ClearExternalPtr(pointer);
        throw;
    }
    holder.release();  // the finalizer owns it from here
}

Protected class_attribute(ClassId id, const std::vector<std::string>& subclasses) {
    if (subclasses.empty()) return text_result(texts_of(id).class_name);
    std::vector<std::string> names = subclasses;
    names.push_back(texts_of(id).class_name);
    return texts_result(names);
}

}  // namespace

namespace detail {

Protected make_handle(std::unique_ptr<HolderBase> holder, const HandleExtras& extras) {
    ClassId id = holder->id;
    Protected class_name = extras.subclasses.empty() ? Protected() : class_attribute(id, extras.subclasses);
    RAccessGuard guard;
    // The class is set before the finalizer is registered, which is the last step that can fail.
    Protected pointer(unwind_protect([&] {
        SEXP made = Rf_protect(R_MakeExternalPtr(holder.get(), shared_tag(id), extras.protected_value));
        Rf_setAttrib(made, R_ClassSymbol, extras.subclasses.empty() ? shared_class(id) : class_name.get());
        Rf_unprotect(1);
        return made;
    }));
    attach_holder(pointer.get(), holder);
    return pointer;
}

void revive_handle(SEXP pointer, std::unique_ptr<HolderBase> holder) {
    RAccessGuard guard;
    R_SetExternalPtrAddr(pointer, holder.get());
    attach_holder(pointer, holder);
}

HolderBase& lookup_holder(SEXP value, ClassId expected) {
    if (TYPEOF(value) != EXTPTRSXP) throw BindingError(BindingErrorKind::NotExternalPtr, value);
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr) throw BindingError(BindingErrorKind::NullHandle, value);
    auto found = live_holders().find(address);
    if (found == live_holders().end() || found->second->id != expected) {
        throw BindingError(BindingErrorKind::WrongHandleClass, value, texts_of(expected).tag);
    }
    return *found->second;
}

}  // namespace detail

Protected make_empty_handle(ClassId id, const HandleExtras& extras) {
    Protected pointer;
    {
        RAccessGuard guard;
        pointer = Protected(unwind_protect([&] { return R_MakeExternalPtr(nullptr, shared_tag(id), extras.protected_value); }));
    }
    Protected class_name = class_attribute(id, extras.subclasses);
    set_attribute(pointer.get(), R_ClassSymbol, class_name.get());
    return pointer;
}

HandleState handle_state(SEXP value, ClassId expected) {
    if (TYPEOF(value) != EXTPTRSXP) return HandleState::NotAPointer;
    void* address = R_ExternalPtrAddr(value);
    if (address == nullptr) return HandleState::Empty;
    auto found = live_holders().find(address);
    return found != live_holders().end() && found->second->id == expected ? HandleState::Live : HandleState::Foreign;
}

void release_handle(SEXP pointer, ClassId expected) {
    if (handle_state(pointer, expected) != HandleState::Live) return;
    destroy_holder(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

std::size_t live_handle_count(ClassId id) {
    std::size_t count = 0;
    for (const auto& entry : live_holders()) count += entry.second->id == id ? 1 : 0;
    return count;
}

}  // namespace mivela::binding

namespace mivela::binding {

std::size_t destroyed_handle_count(ClassId id) { return destroyed_counts[static_cast<int>(id)]; }

}  // namespace mivela::binding
