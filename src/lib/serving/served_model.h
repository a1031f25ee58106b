// What the native HTTP server knows of the model it serves, worked out by R when it starts
// (R/serve-native.R), and the refusal every step of a request throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "lib/elements/model_value_type.h"
#include "lib/serving/number_text.h"

namespace mivela {

struct ServedInput {
    std::string name;
    ElementType element;
    std::size_t rank;  // of its declared dims: 1 ([batch]) or 2 ([batch, k])
    std::vector<int64_t> dims;  // as declared, -1 where open
    std::string shown;          // its type as predict()'s refusals show it ("Float32 [batch, 4]")
};

struct ServedOutput {
    std::string name;
    NumberText kind;  // how its numbers are written, as the httpuv engine writes them
};

struct ServedModel {
    std::vector<ServedInput> inputs;
    int64_t width = -1;  // one input [batch, width]: rows of that many fields, of any names
    std::vector<ServedOutput> outputs;
    int64_t max_rows = 10000;
    std::size_t max_bytes = 0;
    double timeout = 0;        // seconds; 0 for none
    std::string timeout_text;  // as R formats it, for the 503's message
    std::string inputs_json;   // GET /inputs
};

// A request answered with an error: its status, the package's condition class and message.
struct Refusal : std::exception {
    Refusal(int status, std::string condition_class, std::string message)
        : status(status), condition_class(std::move(condition_class)), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    int status;
    std::string condition_class;
    std::string message;
};

// 400 of class mivela_input_validation_error.
inline Refusal input_refusal(std::string message) { return Refusal(400, "mivela_input_validation_error", std::move(message)); }

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped.
void append_json_string(std::string& json, const std::string& text);

// The package's JSON error: {"error": "<status> - <reason>", "message": ..., "class": ...}.
std::string error_json(const Refusal& refusal);

}  // namespace mivela
