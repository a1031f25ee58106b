// ProtectionRegistry: keeps R values alive while C++ holds them, in any order and for any
// length of time, independent of R's PROTECT stack.
//
// Registration is counted per value: a value registered n times stays alive until it has been
// released n times. Values live in one preserved doubly linked pairlist, so adding and
// releasing are O(1).
#pragma once

#include <cstddef>
#include <unordered_map>

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

class ProtectionRegistry {
public:
    static ProtectionRegistry& instance();

    // Returns `value`, now kept alive. May raise RUnwind if R cannot allocate the list cell.
    SEXP add(SEXP value);
    void release(SEXP value) noexcept;
    // Distinct values currently registered.
    std::size_t live_count() const noexcept { return entries_.size(); }

private:
    struct Entry {
        SEXP cell;
        std::size_t count;
    };
    SEXP list_head();

    SEXP head_ = nullptr;
    std::unordered_map<SEXP, Entry> entries_;
};

// One registration of one R value, released when the owner goes. Copying registers again.
class Protected {
public:
    Protected() noexcept = default;
    explicit Protected(SEXP value) : value_(ProtectionRegistry::instance().add(value)) {}
    Protected(const Protected& other) : Protected(other.value_ ? Protected(other.value_) : Protected()) {}
    Protected(Protected&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Protected& operator=(Protected other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Protected() {
        if (value_) ProtectionRegistry::instance().release(value_);
    }

    SEXP get() const noexcept { return value_; }

private:
    SEXP value_ = nullptr;
};

}  // namespace mivela::binding
