#include "lib/session.h"

#include "binding/fault.h"

namespace mivela {

// Sessions need the runtime bootstrap, which is not built yet.
RSession RSession::from_path(const std::string&) { throw binding::InternalFault("from_path is not available yet"); }
binding::Protected RSession::get_input_info() { throw binding::InternalFault("get_input_info is not available yet"); }
binding::Protected RSession::get_output_info() { throw binding::InternalFault("get_output_info is not available yet"); }

}  // namespace mivela
