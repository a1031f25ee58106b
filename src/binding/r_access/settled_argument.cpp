#include "binding/r_access/settled_argument.h"

namespace mivela::binding {

namespace {

// A value, or a promise already forced: its value. Null for a promise still to force, which R
// would force (and keep forced) on reading it.
SEXP forced_value(SEXP value) {
    if (value == R_UnboundValue || value == R_MissingArg) return nullptr;
    if (TYPEOF(value) != PROMSXP) return value;
    value = PRVALUE(value);
    return value == R_UnboundValue || TYPEOF(value) == PROMSXP ? nullptr : value;
}

// The variable `symbol` as seen from `env`, or null when reading it would run R code.
SEXP settled_variable(SEXP symbol, SEXP env) {
    for (; env != R_EmptyEnv && TYPEOF(env) == ENVSXP; env = ENCLOS(env)) {
        if (!R_existsVarInFrame(env, symbol)) continue;
        if (R_BindingIsActive(symbol, env)) return nullptr;
        return forced_value(Rf_findVarInFrame(env, symbol));
    }
    return nullptr;
}

}  // namespace

SEXP settled_argument(SEXP frame, const char* name) noexcept {
    if (TYPEOF(frame) != ENVSXP) return nullptr;
    SEXP symbol = Rf_install(name);
    if (!R_existsVarInFrame(frame, symbol) || R_BindingIsActive(symbol, frame)) return nullptr;
    SEXP argument = Rf_findVarInFrame(frame, symbol);
    if (TYPEOF(argument) != PROMSXP || PRVALUE(argument) != R_UnboundValue) return forced_value(argument);
    // The argument's own promise, read once by the method: its variable, read now, is what
    // forcing it would give.
    SEXP code = R_PromiseExpr(argument);
    if (TYPEOF(code) != SYMSXP || code == R_MissingArg || DDVAL(code)) return nullptr;
    return settled_variable(code, PRENV(argument));
}

}  // namespace mivela::binding
