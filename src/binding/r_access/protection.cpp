/*
 * Keeps R values reachable by hanging them on one preserved list, with a map from value to cell
 * and count. The first add() of a value links a cell and the last release() unlinks it; calls in
 * between only change the count.
 */
#include "binding/r_access/protection.h"

#include "binding/r_access/unwind.h"

namespace mivela::binding {

ProtectionRegistry& ProtectionRegistry::instance() {
    static ProtectionRegistry registry;
    return registry;
}

// The list is head <-> cells <-> tail: CAR links back, CDR links forward, TAG holds the value.
SEXP ProtectionRegistry::list_head() {
    // Two empty cells, head and tail, give each value's cell a neighbour on both sides, so
    // release() needs no case for the ends.
    if (head_ == nullptr) {
        head_ = unwind_protect([] {
            SEXP head = Rf_protect(Rf_cons(R_NilValue, Rf_cons(R_NilValue, R_NilValue)));
            SETCAR(CDR(head), head);
            R_PreserveObject(head);
            Rf_unprotect(1);
            return head;
        });
    }
    return head_;
}

SEXP ProtectionRegistry::add(SEXP value) {
    RAccessGuard guard;
    auto [entry, inserted] = entries_.try_emplace(value, Entry{nullptr, 1});
    if (!inserted) {
        ++entry->second.count;
        return value;
    }
    try {
        SEXP head = list_head();
        entry->second.cell = unwind_protect([&] {
            Rf_protect(value);
            // New cells go right after the head: adding a, then b, gives head, b, a, tail.
            SEXP cell = Rf_cons(head, CDR(head));
            SET_TAG(cell, value);
            SETCAR(CDR(head), cell);
            SETCDR(head, cell);
            Rf_unprotect(1);
            return cell;
        });
    } catch (...) {
        // Otherwise the entry would stay with a null cell, and a later add() would count up a
        // value that nothing keeps alive.
        entries_.erase(value);
        throw;
    }
    return value;
}

void ProtectionRegistry::release(SEXP value) noexcept {
    RAccessGuard guard;
    auto entry = entries_.find(value);
    if (entry == entries_.end()) return;
    if (--entry->second.count > 0) return;
    SEXP cell = entry->second.cell;
    SEXP before = CAR(cell);
    SEXP after = CDR(cell);
    SETCDR(before, after);
    SETCAR(after, before);
    entries_.erase(entry);
}

}  // namespace mivela::binding
