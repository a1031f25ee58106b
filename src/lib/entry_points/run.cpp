#include "lib/errors/session_error.h"
#include "lib/execution/execution.h"
#include "lib/inputs/inputs.h"
#include "lib/outputs/outputs.h"
#include "lib/session/session.h"

namespace mivela {

binding::Protected RSession::run(SEXP inputs) const {
    return converting_session_errors([&] {
        InputValues values = convert_inputs(*this, inputs);
        std::vector<OutputValue> outputs = execute_model(*session, std::move(values), output_names, OutputFacts::every,
                                                             RunMode::uninterruptible);
        return convert_outputs(std::move(outputs), output_names);
    });
}

}  // namespace mivela
