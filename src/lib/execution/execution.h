// The model run once on converted inputs, for the outputs asked for: run() asks for all of them
// in model order, predict() for those the caller chose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/elements/model_value_type.h"
#include "lib/execution/interruptible_run.h"
#include "lib/inputs/inputs.h"
#include "runtime/owners.h"

namespace mivela {

struct RuntimeSession;
struct DroppedZipMap;

// One output as the runtime handed it over, with what the runtime said about it then; the
// output conversion decides on these facts alone.
struct OutputValue {
    std::string name;
    runtime::Value value;
    bool holds_value = false;                             // false for an optional holding nothing
    std::optional<ModelValueType> type;                   // with every fact: absent when it holds nothing
    const runtime::ort::OrtMemoryInfo* memory = nullptr;  // with every fact: a tensor's memory; a view into `value`
    // Set when the value is the probability tensor a dropped ZipMap read (zipmap_session.h),
    // which stands for the maps the model gives; a view into the session.
    const DroppedZipMap* zipped = nullptr;
};

// What is asked about each output when it is taken over: run() decides on its type and memory;
// predict() reads each value as it converts it and needs to know only whether it holds one.
enum class OutputFacts { every, presence };

// How the model runs: run() runs it on R's thread without run options, and nothing can stop
// it; predict()'s runs answer R's interrupt (interruptible_run.h).
enum class RunMode { uninterruptible, interruptible };

// The outputs come in the order of `requested`, which must name outputs of the model (those of
// dropped ZipMaps by the names the model gives them). The inputs,
// and the buffers they read, are released as soon as the runtime returns, before anything is
// done with the outputs. A refused run throws SessionError (Inference); an interruptible run
// that R's interrupt stopped throws binding::RInterrupted once everything is released; one
// stopped at the deadline of `control` throws SessionError (TimeLimit). `control` applies to
// interruptible runs only.
std::vector<OutputValue> execute_model(const RuntimeSession& session, InputValues&& inputs,
                                       const std::vector<std::string>& requested, OutputFacts facts,
                                       RunMode mode, const RunControl& control = {});

}  // namespace mivela
