// The model run once on converted inputs, for the outputs asked for: run() asks for all of them
// in model order, predict() for those the caller chose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/inputs.h"
#include "lib/model_value_type.h"
#include "runtime/owners.h"

namespace mivela {

struct RuntimeSession;

// One output as the runtime handed it over, with what the runtime said about it then; the
// output conversion decides on these facts alone.
struct OutputValue {
    std::string name;
    runtime::Value value;
    std::optional<ModelValueType> type;                     // absent when the value holds nothing
    const runtime::ort::OrtMemoryInfo* memory = nullptr;  // a tensor's memory; a view into `value`
};

// The outputs come in the order of `requested`, which must name outputs of the model. The inputs,
// and the buffers they read, are released as soon as the runtime returns, before anything is
// done with the outputs. A refused run throws SessionError (Inference).
std::vector<OutputValue> execute_model(const RuntimeSession& session, InputValues&& inputs,
                                       const std::vector<std::string>& requested);

}  // namespace mivela
