// Object handles: R external pointers that own one native object of the module's classes.
//
// A handle carries a tag (one-element character vector with the class's tag text), R's NULL as
// protected value, the class attribute, and a finalizer that also runs at R's exit. Lookup
// decides the class by the holder alone: neither the tag nor the class attribute is trusted,
// and a pointer this library did not make is recognised before its address is ever used.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "binding/protection.h"
#include "binding/r_headers.h"

namespace mivela::binding {

enum class ClassId { RSession, TensorInfo };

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

namespace detail {
Protected make_handle(std::unique_ptr<HolderBase> holder);
HolderBase& lookup_holder(SEXP value, ClassId expected);
}  // namespace detail

// Moves `object` into a new handle; the result is registered until the frame returns it to R.
template <typename T>
Protected make_handle(T object) {
    return detail::make_handle(std::make_unique<Holder<T>>(std::move(object)));
}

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

// Objects of a class currently owned by handles, and destroyed by finalizers so far; they let
// tests see finalizers at work.
std::size_t live_handle_count(ClassId id);
std::size_t destroyed_handle_count(ClassId id);

}  // namespace mivela::binding
