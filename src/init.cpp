// The library's only exported symbol. Loading registers the .Call routines and does nothing
// else: the runtime is located and opened the first time a session is asked for.
#include "binding/registration.h"

extern "C" __attribute__((visibility("default"))) void R_init_mivela(DllInfo* library) {
    mivela::binding::register_routines(library);
}
