/*
 * Success costs only a null test; a failure is copied into the exception before its status goes.
 */
#include "runtime/status.h"

#include "runtime/api_table.h"

namespace mivela::runtime {

void check(ort::OrtStatus* status) {
    if (status == nullptr) return;
    const ort::Api& table = api();
    int code = table.call<ort::member::GetErrorCode>(status);
    const char* message = table.call<ort::member::GetErrorMessage>(status);
    // The message text belongs to the status, so copy it before the release.
    RuntimeStatus failure(code, message != nullptr ? message : "");
    table.call<ort::member::ReleaseStatus>(status);
    throw failure;
}

}  // namespace mivela::runtime
