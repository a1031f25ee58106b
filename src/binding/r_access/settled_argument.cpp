#include "binding/r_access/settled_argument.h"

namespace mivela::binding {

namespace {

// Promises of promises (a variable of one closure passed on to the next) are followed this far.
constexpr int deepest_chain = 8;

SEXP settled_value(SEXP value, int depth);

// The variable `symbol` as seen from `env`, or null when reading it would run R code.
SEXP settled_variable(SEXP symbol, SEXP env, int depth) {
    for (; env != R_EmptyEnv && TYPEOF(env) == ENVSXP; env = ENCLOS(env)) {
        if (!R_existsVarInFrame(env, symbol)) continue;
        if (R_BindingIsActive(symbol, env)) return nullptr;
        return settled_value(Rf_findVarInFrame(env, symbol), depth + 1);
    }
    return nullptr;
}

SEXP settled_value(SEXP value, int depth) {
    if (depth > deepest_chain || value == R_UnboundValue || value == R_MissingArg) return nullptr;
    if (TYPEOF(value) != PROMSXP) return value;
    if (PRVALUE(value) != R_UnboundValue) return settled_value(PRVALUE(value), depth + 1);
    SEXP code = R_PromiseExpr(value);
    if (TYPEOF(code) != SYMSXP || code == R_MissingArg || DDVAL(code)) return nullptr;
    return settled_variable(code, PRENV(value), depth);
}

}  // namespace

SEXP settled_argument(SEXP frame, const char* name) noexcept {
    if (TYPEOF(frame) != ENVSXP) return nullptr;
    SEXP symbol = Rf_install(name);
    if (!R_existsVarInFrame(frame, symbol) || R_BindingIsActive(symbol, frame)) return nullptr;
    return settled_value(Rf_findVarInFrame(frame, symbol), 0);
}

}  // namespace mivela::binding
