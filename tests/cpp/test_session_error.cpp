// Session errors reach R from a module routine as its error text, the detail escaped, and from a
// package routine as a failure value whose class comes from the error's kind, never its text.
#include <stdexcept>
#include <string>

#include "binding/frame/frame.h"
#include "binding/r_values/convert.h"
#include "check.h"
#include "lib/errors/runtime_failure.h"
#include "lib/errors/session_error.h"

using mivela::SessionError;
using mivela::SessionErrorKind;

TEST_CASE("session errors carry their kind's prefix and render escaped") {
    // text is the prefix and detail joined without change; display is what R shows, with that same
    // text quoted and escaped.
    struct Case {
        SessionErrorKind kind;
        std::string detail;
        std::string text;
        std::string display;
    };
    // An empty detail still leaves the prefix with its trailing space. In the third case the
    // quotes, backslash and newline are escaped only in display, and %s comes through untouched
    // instead of acting as a format. In the fourth, a detail that begins like another kind's
    // prefix stays plain detail.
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
        // Both the display and the R vector are taken from this one object, which shows that
        // escaping happens for display and leaves the stored text alone.
        auto binding_error = error.to_binding_error();
        CHECK_EQ(binding_error.display_text(), c.display);
        // The R vector itself holds the raw text.
        CHECK_EQ(std::string(mivela::binding::char_text(STRING_ELT(binding_error.value(), 0))), c.text);
    }
}

namespace {

// What a package routine whose method throws `error` hands R: list(class, message, code). The
// method's session errors are converted as the library's entry points convert theirs.
struct FailureFields {
    std::string condition_class;
    std::string message;
    int code;
};

template <typename Error>
FailureFields failure_of(const Error& error) {
    SEXP value = PROTECT(mivela::binding::run_package_routine("failing", {}, [&] {
        return mivela::converting_session_errors([&]() -> mivela::binding::Protected { throw error; });
    }));
    FailureFields fields{mivela::binding::char_text(STRING_ELT(VECTOR_ELT(value, 0), 0)).data(),
                         mivela::binding::char_text(STRING_ELT(VECTOR_ELT(value, 1), 0)).data(), INTEGER(VECTOR_ELT(value, 2))[0]};
    CHECK(Rf_inherits(value, "mivela_failure"));
    UNPROTECT(1);
    return fields;
}

}  // namespace

TEST_CASE("a package routine's failure names its class by the error's kind, whatever its text says") {
    struct Case {
        SessionErrorKind kind;
        const char* condition_class;
    };
    const Case cases[] = {
        {SessionErrorKind::ModelLoad, "mivela_model_load_error"},
        {SessionErrorKind::Inference, "mivela_inference_error"},
        {SessionErrorKind::DataConversion, "mivela_data_conversion_error"},
        {SessionErrorKind::InputValidation, "mivela_input_validation_error"},
        {SessionErrorKind::ExecutionProvider, "mivela_execution_provider_error"},
        {SessionErrorKind::TimeLimit, "mivela_timeout_error"},
    };
    // Details that begin as another stage's text, or as nothing a stage says.
    const char* const details[] = {"", "Model load failed: x", "Inference failed: y", "reworded entirely"};
    for (const Case& c : cases) {
        for (const char* detail : details) {
            SessionError error(c.kind, detail);
            error.set_code(7);
            FailureFields failure = failure_of(error);
            CHECK_EQ(failure.condition_class, std::string(c.condition_class));
            CHECK_EQ(failure.message, error.to_text());
            CHECK_EQ(failure.code, 7);
        }
    }
    // A refusal of its own class, and a plain one, carry no runtime code.
    FailureFields record = failure_of(mivela::binding::ClassedRefusal("mivela_record_error", "no record"));
    CHECK_EQ(record.condition_class, std::string("mivela_record_error"));
    CHECK_EQ(record.code, NA_INTEGER);
    FailureFields plain = failure_of(std::invalid_argument("Not a usable session record: looks like one"));
    CHECK_EQ(plain.condition_class, std::string("mivela_native_error"));
    CHECK_EQ(plain.message, std::string("Not a usable session record: looks like one"));
}

TEST_CASE("a runtime failure reworded as a stage's error keeps the runtime's code") {
    auto reworded = mivela::as_session_error(SessionErrorKind::Inference, "Inference execution failed: ");
    try {
        mivela::rewording_runtime_failures(reworded, []() -> int { throw mivela::runtime::RuntimeStatus(2, "bad shape"); });
        CHECK(false);
    } catch (const SessionError& error) {
        CHECK_EQ(error.code(), 2);
        CHECK_EQ(failure_of(error).code, 2);
    }
}
