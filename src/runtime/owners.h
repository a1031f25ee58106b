// One owner type per kind of runtime object: it holds the pointer, releases it exactly once with
// the matching release member, is move-only, and is never null once made.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api_table.h"
#include "runtime/ort_api.h"
#include "runtime/status.h"

namespace mivela::runtime {

template <typename T, typename ReleaseMember>
class Owner {
public:
    using Object = T;

    explicit Owner(T* object) : object_(require_object(object, "object")) {}
    Owner(Owner&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owner& operator=(Owner&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        if (object_ != nullptr) api().call<ReleaseMember>(object_);
    }

    T* get() const noexcept { return object_; }

private:
    T* object_;
};

using Environment = Owner<ort::OrtEnv, ort::member::ReleaseEnv>;
using SessionOptions = Owner<ort::OrtSessionOptions, ort::member::ReleaseSessionOptions>;
using Session = Owner<ort::OrtSession, ort::member::ReleaseSession>;
using MemoryInfo = Owner<ort::OrtMemoryInfo, ort::member::ReleaseMemoryInfo>;
using TypeInfo = Owner<ort::OrtTypeInfo, ort::member::ReleaseTypeInfo>;
using Value = Owner<ort::OrtValue, ort::member::ReleaseValue>;
using TensorTypeAndShape = Owner<ort::OrtTensorTypeAndShapeInfo, ort::member::ReleaseTensorTypeAndShapeInfo>;
using RunOptions = Owner<ort::OrtRunOptions, ort::member::ReleaseRunOptions>;
using ModelMetadata = Owner<ort::OrtModelMetadata, ort::member::ReleaseModelMetadata>;

// The caller's array that Run fills with output values. Whatever the runtime put in a slot is
// released with the slots unless it was taken out first.
class ValueSlots {
public:
    explicit ValueSlots(std::size_t count) : slots_(count, nullptr) {}
    ValueSlots(ValueSlots&&) noexcept = default;
    ValueSlots(const ValueSlots&) = delete;
    ValueSlots& operator=(const ValueSlots&) = delete;
    ~ValueSlots();

    ort::OrtValue** data() noexcept { return slots_.data(); }
    std::size_t size() const noexcept { return slots_.size(); }
    // The object in slot `index`, now the caller's to own; null when the slot is empty.
    ort::OrtValue* take(std::size_t index) noexcept { return std::exchange(slots_[index], nullptr); }

private:
    std::vector<ort::OrtValue*> slots_;
};

// Makes an object through a member whose last parameter receives it. `pointer_name` names the
// object in the failure text when the runtime reports success but hands out nothing.
template <typename OwnerType, typename CreateMember, typename... Args>
OwnerType create(const char* pointer_name, Args... args) {
    typename OwnerType::Object* object = nullptr;
    check(api().call<CreateMember>(args..., &object));
    return OwnerType(require_object(object, pointer_name));
}

// Copies a text that the runtime allocated with `allocator` and frees it there.
std::string take_allocated_text(ort::OrtAllocator* allocator, char* text);

}  // namespace mivela::runtime
