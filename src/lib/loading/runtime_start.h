// The first steps of every session: find the runtime library and open it once per process.
#pragma once

namespace mivela {

// Throws the library-not-found BindingError when there is no library at the located place;
// initialization failures are printed on R's console and do not stop the caller.
void start_runtime();

}  // namespace mivela
