// Session errors reach R as "Evaluation error in [\"<prefix><detail>\"]." with the detail escaped.
#include <string>

#include "binding/r_values/convert.h"
#include "check.h"
#include "lib/errors/session_error.h"

using mivela::SessionError;
using mivela::SessionErrorKind;

TEST_CASE("session errors carry their kind's prefix and render escaped") {
    struct Case {
        SessionErrorKind kind;
        std::string detail;
        std::string text;
        std::string display;
    };
    const Case cases[] = {
        {SessionErrorKind::Inference, "", "Inference failed: ", "Evaluation error in [\"Inference failed: \"]."},
        {SessionErrorKind::ModelLoad, "Failed to set intra threads: no", "Model load failed: Failed to set intra threads: no",
         "Evaluation error in [\"Model load failed: Failed to set intra threads: no\"]."},
        {SessionErrorKind::DataConversion, "say \"hi\"\\\n%s", "Data conversion failed: say \"hi\"\\\n%s",
         "Evaluation error in [\"Data conversion failed: say \\\"hi\\\"\\\\\\n%s\"]."},
        {SessionErrorKind::InputValidation, "Model load failed: x", "Input validation failed: Model load failed: x",
         "Evaluation error in [\"Input validation failed: Model load failed: x\"]."},
        {SessionErrorKind::ExecutionProvider, "x", "Execution provider error: x",
         "Evaluation error in [\"Execution provider error: x\"]."},
    };
    for (const Case& c : cases) {
        SessionError error(c.kind, c.detail);
        CHECK_EQ(error.to_text(), c.text);
        auto binding_error = error.to_binding_error();
        CHECK_EQ(binding_error.display_text(), c.display);
        // The R vector itself holds the raw text.
        CHECK_EQ(std::string(mivela::binding::char_text(STRING_ELT(binding_error.value(), 0))), c.text);
    }
}
