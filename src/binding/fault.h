// Internal faults: failures that correct use never causes (a runtime call handing out a null
// object, an unsupported type kind). They end the current call through the frame and leave the
// library usable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace mivela::binding {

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

}  // namespace mivela::binding
