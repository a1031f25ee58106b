#include "lib/execution/execution.h"

#include <cstddef>
#include <exception>

#include "binding/r_values/quoted_text.h"
#include "lib/errors/runtime_failure.h"
#include "lib/execution/interruptible_run.h"
#include "lib/loading/runtime_session.h"
#include "lib/loading/zipmap_session.h"
#include "runtime/fault.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

// What a run's inputs hold, by which a session judges how long the run will take: the bytes of
// their buffers, and for a tensor without one of ours (texts) 8 per element.
std::size_t input_bytes(const InputValue& input) {
    std::size_t bytes = input.buffer.size();
    for (const InputValue& part : input.parts) bytes += input_bytes(part);
    const ort::OrtValue* value = input.kept || input.value ? input.runtime_value() : nullptr;
    if (bytes > 0 || !input.parts.empty() || value == nullptr) return bytes;
    try {
        auto shape = runtime::create<runtime::TensorTypeAndShape, member::GetTensorTypeAndShape>("tensor_info", value);
        return 8 * query<member::GetTensorShapeElementCount, std::size_t>(shape.get());
    } catch (const std::exception&) {
        return 0;  // not a tensor: the run says what it makes of it
    }
}

std::size_t input_bytes(const InputValues& inputs) {
    std::size_t bytes = 0;
    for (const auto& entry : inputs) bytes += input_bytes(entry.second);
    return bytes;
}

runtime::ValueSlots run_once(const RuntimeSession& session, InputValues&& inputs, const std::vector<std::string>& requested,
                             RunMode mode, const RunControl& control) {
    std::vector<const char*> output_names;
    output_names.reserve(requested.size());
    for (const std::string& name : requested) output_names.push_back(fetched_name(session, name).c_str());

    InputValues released_on_return = std::move(inputs);
    std::vector<const char*> input_names;
    std::vector<const ort::OrtValue*> input_values;
    input_names.reserve(released_on_return.size());
    input_values.reserve(released_on_return.size());
    for (const auto& [name, input] : released_on_return) {
        input_names.push_back(name.c_str());
        input_values.push_back(input.runtime_value());
    }
    auto refused = [](const std::string& message) {
        // The message may quote bytes from the model file, which need not be UTF-8.
        return SessionError(SessionErrorKind::Inference,
                            "Inference execution failed: " + binding::replace_invalid_utf8(message));
    };
    auto run = [&](const ort::OrtRunOptions* options, runtime::ValueSlots& outputs) {
        runtime::check(runtime::api().call<member::Run>(session.session.get(), options, input_names.data(),
                                                        input_values.data(), input_values.size(), output_names.data(),
                                                        output_names.size(), outputs.data()));
    };
    return rewording_runtime_failures(refused, [&] {
        if (mode == RunMode::interruptible) {
            return run_interruptibly(session.pace, input_bytes(released_on_return), requested.size(), run, control);
        }
        // The caller's run options, or none: nothing can ask the run to stop, and the runtime's
        // defaults apply.
        runtime::ValueSlots outputs(requested.size());
        run(control.options, outputs);
        return outputs;
    });
}

OutputValue take_over(const std::string& name, ort::OrtValue* slot, OutputFacts facts) {
    if (slot == nullptr) throw InternalFault("OrtValue ptr returned from session Run should not be null");
    runtime::Value owned(slot);
    OutputValue output{name, std::move(owned), false, std::nullopt, nullptr};
    const ort::OrtValue* value = output.value.get();
    rewording_runtime_failures(as_internal_fault("Failed to describe output '" + name + "': "), [&] {
        // An empty optional comes back as a value holding nothing, and asking for its type
        // crashes the runtime; it stays without a type, which no conversion accepts.
        output.holds_value = query<member::HasValue, int>(value) != 0;
        if (!output.holds_value || facts == OutputFacts::presence) return;
        output.type = model_value_type(runtime::create<runtime::TypeInfo, member::GetTypeInfo>("type_info", value));
        if (query<member::IsTensor, int>(value) != 0) {
            output.memory = runtime::require_object(
                query<member::GetTensorMemoryInfo, const ort::OrtMemoryInfo*>(value), "memory_info");
        }
    });
    return output;
}

}  // namespace

std::vector<OutputValue> execute_model(const RuntimeSession& session, InputValues&& inputs,
                                       const std::vector<std::string>& requested, OutputFacts facts,
                                       RunMode mode, const RunControl& control) {
    runtime::ValueSlots slots = run_once(session, std::move(inputs), requested, mode, control);
    std::vector<OutputValue> outputs;
    outputs.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        outputs.push_back(take_over(requested[i], slots.take(i), facts));
        outputs.back().zipped = dropped_zipmap(session, requested[i]);
    }
    return outputs;
}

}  // namespace mivela
