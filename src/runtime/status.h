// RuntimeStatus: a failure reported by the runtime, a code and a message; it reads as its
// message. Every member's status is examined at once with check(), and query() asks a member
// whose answer comes back through its last parameter.
#pragma once

#include <exception>
#include <string>

#include "runtime/api_table.h"
#include "runtime/ort_api.h"

namespace mivela::runtime {

class RuntimeStatus : public std::exception {
public:
    RuntimeStatus(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

// A non-null status is read into a RuntimeStatus, released, and thrown.
void check(ort::OrtStatus* status);

// A member that reports success must also have handed out its object.
template <typename T>
T* require_object(T* object, const char* pointer_name) {
    if (object == nullptr) {
        throw RuntimeStatus(ort::error_code::fail, std::string("expected `") + pointer_name + "` to not be null");
    }
    return object;
}

// Throws RuntimeStatus when the member fails.
template <typename Member, typename Answer, typename... Args>
Answer query(Args... args) {
    Answer answer{};
    check(api().call<Member>(args..., &answer));
    return answer;
}

}  // namespace mivela::runtime
