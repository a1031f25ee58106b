// One pass over a body's bytes (lib/serving/body_facts.h), so that a large body costs a fraction
// of what R's vector and regular-expression scans cost.
#include "binding/routines/package_routines.h"

#include <stdexcept>

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"
#include "lib/serving/body_facts.h"

using namespace mivela::binding;

SEXP mivela_body_scan(SEXP body) {
    return run_package_routine("mivela_body_scan", {body}, [&] {
        if (TYPEOF(body) != RAWSXP) throw std::invalid_argument("The body to scan must be raw bytes");
        const mivela::BodyFacts facts = mivela::body_facts(RAW(body), static_cast<std::size_t>(Rf_xlength(body)));
        return integers_result({facts.depth, facts.nul_byte, facts.nul_escape, facts.big_integer});
    });
}
