// Internal faults: failures that correct use never causes (a runtime call handing out a null
// object, an unsupported type kind). Every layer may raise them; the routine frame reports them
// as the call's R error and the library stays usable. Plain C++, so the runtime layer can use it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace mivela {

class InternalFault : public std::exception {
public:
    // A fault without a message is reported as "User function panicked: <name>".
    InternalFault() = default;
    explicit InternalFault(std::string message) : message_(std::move(message)) {}

    bool has_message() const noexcept { return message_.has_value(); }
    const char* what() const noexcept override { return message_ ? message_->c_str() : "internal fault"; }

private:
    std::optional<std::string> message_;
};

}  // namespace mivela
