// Runs the C++ tests inside an embedded R, with the package's routines registered on R's
// embedding library so that R code can call them with `.Call(..., PACKAGE = "(embedding)")`.
#include <cstdlib>
#include <exception>
#include <iostream>

#include <Rembedded.h>

#include "binding/handles/handles.h"
#include "binding/r_access/r_headers.h"
#include "check.h"
#include "r_session.h"

extern "C" void R_init_mivela(DllInfo* library);

int main() {
    setenv("R_HOME", MIVELA_R_HOME, 0);
    char name[] = "mivela-cpp-tests", vanilla[] = "--vanilla", silent[] = "--silent", no_echo[] = "--no-echo";
    char* argv[] = {name, vanilla, silent, no_echo};
    Rf_initEmbeddedR(4, argv);
    R_init_mivela(R_getEmbeddingDllInfo());

    mivela_test::Counts counts = mivela_test::run_registered_tests();

    // Handles still reachable when R ends are destroyed by their finalizers, once each.
    using mivela::binding::ClassId;
    mivela_test::eval_r("kept_at_exit <- lapply(1:3, function(i) .Call('wrap__TensorInfo__new', 'x', 1L, 't', PACKAGE = '(embedding)'))");
    std::size_t live_before = mivela::binding::live_handle_count(ClassId::TensorInfo);
    std::size_t destroyed_before = mivela::binding::destroyed_handle_count(ClassId::TensorInfo);
    Rf_endEmbeddedR(0);
    bool exit_ok = live_before >= 3 && mivela::binding::live_handle_count(ClassId::TensorInfo) == 0 &&
                   mivela::binding::destroyed_handle_count(ClassId::TensorInfo) == destroyed_before + live_before;
    mivela_test::report(counts, exit_ok, "handles alive at R's exit are finalized once each");

    std::cout << "cpp: " << counts.passed << " passed, " << counts.failed << " failed\n";
    return counts.failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
