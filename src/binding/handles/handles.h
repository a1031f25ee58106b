// Object handles: R external pointers that own one native object of the module's classes.
//
// A handle carries a tag (one-element character vector with the class's tag text), R's NULL as
// protected value, the class attribute, and a finalizer that also runs at R's exit. Lookup
// decides the class by the holder alone: neither the tag nor the class attribute is trusted,
// and a pointer this library did not make is recognised before its address is ever used.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// NativeServer: serve(engine = "native")'s server (server_routines.cpp).
enum class ClassId { RSession, TensorInfo, Tensor, NativeServer };
inline constexpr int class_id_count = 4;

// Specialised next to each class: `static constexpr ClassId id = ...;`
template <typename T>
struct HandleClass;

class HolderBase {
public:
    explicit HolderBase(ClassId id) : id(id) {}
    virtual ~HolderBase() = default;
    const ClassId id;
};

template <typename T>
class Holder final : public HolderBase {
public:
    explicit Holder(T&& object) : HolderBase(HandleClass<T>::id), object(std::move(object)) {}
    T object;
};

// What a handle made with extras carries besides the object: a protected value, serialized
// with the pointer, and class names to put before the class's own.
struct HandleExtras {
    SEXP protected_value = R_NilValue;
    std::vector<std::string> subclasses;
};

namespace detail {
Protected make_handle(std::unique_ptr<HolderBase> holder, const HandleExtras& extras);
HolderBase& lookup_holder(SEXP value, ClassId expected);
void revive_handle(SEXP pointer, std::unique_ptr<HolderBase> holder);
}  // namespace detail

// Moves `object` into a new handle; the result is registered until the frame returns it to R.
template <typename T>
Protected make_handle(T object) {
    return detail::make_handle(std::make_unique<Holder<T>>(std::move(object)), HandleExtras{});
}

template <typename T>
Protected make_handle(T object, const HandleExtras& extras) {
    return detail::make_handle(std::make_unique<Holder<T>>(std::move(object)), extras);
}

// A handle of the class with no object, only the extras: a session that is loaded where it is
// first used (see revive_handle()). It needs no finalizer until it is revived.
Protected make_empty_handle(ClassId id, const HandleExtras& extras);

// What an R value is to this library.
enum class HandleState { Live, Empty, Foreign, NotAPointer };
HandleState handle_state(SEXP value, ClassId expected);

// Gives an empty handle of the class (one restored from a file or sent from another process)
// a new object in place, so that every R reference to that pointer is usable again. The caller
// has checked that the pointer is one of this library's (its tag) and empty.
template <typename T>
void revive_handle(SEXP pointer, T object) {
    detail::revive_handle(pointer, std::make_unique<Holder<T>>(std::move(object)));
}

// Destroys the object behind a live handle now instead of at its finalizer; the handle is
// empty afterwards. Does nothing to a handle that is not live.
void release_handle(SEXP pointer, ClassId expected);

// The object behind `self`, for methods that only read it.
template <typename T>
const T& shared_ref(SEXP self) {
    return static_cast<Holder<T>&>(detail::lookup_holder(self, HandleClass<T>::id)).object;
}

// The object behind `self`, for methods that change it (cached descriptions).
template <typename T>
T& exclusive_ref(SEXP self) {
    return static_cast<Holder<T>&>(detail::lookup_holder(self, HandleClass<T>::id)).object;
}

// Objects of a class currently owned by handles, and destroyed by finalizers or releases so far; they let
// tests see finalizers at work.
std::size_t live_handle_count(ClassId id);
std::size_t destroyed_handle_count(ClassId id);

}  // namespace mivela::binding
