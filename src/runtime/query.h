// Asking the runtime a question whose answer comes back through the member's last parameter.
#pragma once

#include "runtime/api_table.h"
#include "runtime/status.h"

namespace mivela::runtime {

// Throws RuntimeStatus when the member fails.
template <typename Member, typename Answer, typename... Args>
Answer query(Args... args) {
    Answer answer{};
    check(api().call<Member>(args..., &answer));
    return answer;
}

}  // namespace mivela::runtime
