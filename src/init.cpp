// The library's only exported symbols. Loading registers the .Call routines and the class of
// values R refuses to save, and does nothing else: the runtime is located and opened the first
// time a session is asked for. Unloading ends the library's own thread, whose code is about to go.
#include "binding/handles/unsaved_marker.h"
#include "binding/routines/registration.h"
#include "runtime/library_thread.h"

extern "C" __attribute__((visibility("default"))) void R_init_mivela(DllInfo* library) {
    mivela::binding::register_routines(library);
    mivela::binding::register_unsaved_marker(library);
}

extern "C" __attribute__((visibility("default"))) void R_unload_mivela(DllInfo*) {
    mivela::runtime::end_library_thread();
}
