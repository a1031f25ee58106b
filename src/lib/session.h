// RSession: a loaded model, as R holds it.
#pragma once

#include <string>
#include <vector>

#include "binding/handles.h"
#include "binding/protection.h"
#include "binding/r_headers.h"

namespace mivela {

class RSession {
public:
    static RSession from_path(const std::string& path);

    binding::Protected get_input_info();
    binding::Protected get_output_info();
    const std::vector<std::string>& get_providers() const { return providers_; }
    const std::string& get_model_path() const { return model_path_; }
    binding::Protected run(SEXP inputs) const;

private:
    std::vector<std::string> providers_;
    std::string model_path_;
};

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::RSession> {
    static constexpr ClassId id = ClassId::RSession;
};
