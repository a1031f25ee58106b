/*
 * Translates between the runtime's execution provider names and the short names used in settings,
 * and adds chosen providers to session options. One table drives both the translation and the
 * question of which providers can be appended by short name. The availability check asks the
 * runtime for its list, shortens each name and compares the choices with the result, so choices
 * must be spelled as the table spells them. Appending does not repeat that check.
 */
#include "lib/settings/providers.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "binding/r_values/binding_error.h"
#include "lib/errors/runtime_failure.h"
#include "runtime/api_table.h"
#include "runtime/status.h"

namespace mivela {

namespace member = runtime::ort::member;
using runtime::api;
using runtime::check;

namespace {

struct ProviderName {
    const char* short_name;
    const char* runtime_name;
    bool appendable;  // taken by SessionOptionsAppendExecutionProvider under its short name
};

// The short names are those the runtime's generic append member takes; the others follow the
// runtime's own names.
constexpr ProviderName provider_names[] = {
    {"CPU", "CPUExecutionProvider", false},
    {"WebGPU", "WebGpuExecutionProvider", true},
    {"CoreML", "CoreMLExecutionProvider", true},
    {"DML", "DmlExecutionProvider", true},
    {"XNNPACK", "XnnpackExecutionProvider", true},
    {"QNN", "QNNExecutionProvider", true},
    {"OpenVINO", "OpenVINOExecutionProvider", true},
    {"WebNN", "WebNNExecutionProvider", true},
    {"SNPE", "SNPEExecutionProvider", true},
    {"AZURE", "AzureExecutionProvider", true},
    {"VitisAI", "VitisAIExecutionProvider", true},
    {"JS", "JsExecutionProvider", true},
    {"NvTensorRtRtx", "NvTensorRTRTXExecutionProvider", true},
    {"CUDA", "CUDAExecutionProvider", false},
    {"TensorRT", "TensorrtExecutionProvider", false},
    {"ROCm", "ROCMExecutionProvider", false},
    {"MIGraphX", "MIGraphXExecutionProvider", false},
    {"CANN", "CANNExecutionProvider", false},
    {"Dnnl", "DnnlExecutionProvider", false},
    {"ACL", "ACLExecutionProvider", false},
    {"NNAPI", "NnapiExecutionProvider", false},
    {"RKNPU", "RknpuExecutionProvider", false},
    {"VSINPU", "VSINPUExecutionProvider", false},
};

// The runtime's list, released however reading it ends.
class ProviderList {
public:
    // If this constructor throws, the destructor does not run, since the object was never fully
    // made.
    ProviderList() { check(api().call<member::GetAvailableProviders>(&names_, &count_)); }
    ProviderList(const ProviderList&) = delete;
    ProviderList& operator=(const ProviderList&) = delete;
    ~ProviderList() {
        if (names_ == nullptr) return;
        // The release call can itself return a status, which is freed here and otherwise ignored:
        // a destructor must not throw.
        runtime::ort::OrtStatus* status = api().call<member::ReleaseAvailableProviders>(names_, count_);
        if (status != nullptr) api().call<member::ReleaseStatus>(status);
    }
    // Copies the text, so the result outlives the runtime's array; null entries are skipped.
    std::vector<std::string> names() const {
        std::vector<std::string> read;
        for (int i = 0; names_ != nullptr && i < count_; ++i) {
            if (names_[i] != nullptr) read.emplace_back(names_[i]);
        }
        return read;
    }

private:
    char** names_ = nullptr;
    int count_ = 0;
};

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char holding UTF-8 bytes can give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text;
}

}  // namespace

// The table comes first because cutting the ending is not enough for each name:
// "WebGpuExecutionProvider" must become "WebGPU", not "WebGpu". An unlisted "FooExecutionProvider"
// becomes "Foo", and a name without the ending comes back whole.
std::string provider_short_name(const std::string& runtime_name) {
    for (const ProviderName& known : provider_names) {
        if (runtime_name == known.runtime_name) return known.short_name;
    }
    const std::string ending = "ExecutionProvider";
    // Strictly longer, so that a name consisting of the ending alone is not cut to an empty
    // string.
    bool ends = runtime_name.size() > ending.size() &&
                runtime_name.compare(runtime_name.size() - ending.size(), ending.size(), ending) == 0;
    return ends ? runtime_name.substr(0, runtime_name.size() - ending.size()) : runtime_name;
}

std::vector<std::string> available_providers() {
    std::vector<std::string> names = rewording_runtime_failures(
        as_session_error(SessionErrorKind::ExecutionProvider, "Failed to list the runtime's providers: "),
        [] { return ProviderList().names(); });
    std::vector<std::string> short_names;
    for (const std::string& name : names) short_names.push_back(provider_short_name(name));
    return short_names;
}

// The match is exact, case included; a name outside the table counts as not appendable.
bool provider_appendable(const std::string& short_name) {
    for (const ProviderName& known : provider_names) {
        if (short_name == known.short_name) return known.appendable;
    }
    return false;
}

// Follows the table's order and does not ask whether the present runtime has these providers.
std::vector<std::string> appendable_providers() {
    std::vector<std::string> names;
    for (const ProviderName& known : provider_names) {
        if (known.appendable) names.emplace_back(known.short_name);
    }
    return names;
}

// A broad guess from the key's words or the value's form. Words match anywhere in the key, so
// "profile_level" counts through "file", while "device_id" with value "0" does not.
bool path_like_option(const std::string& key, const std::string& value) {
    std::string name = lowered(key);
    for (const char* word : {"path", "dir", "folder", "file", "cache", "location"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    if (value.find_first_of("/\\") != std::string::npos) return true;
    if (!value.empty() && value.front() == '~') return true;
    // A drive letter, as in "C:model", which has no slash for the test above to find.
    return value.size() >= 2 && value[1] == ':' && std::isalpha(static_cast<unsigned char>(value[0]));
}

void require_available(const std::vector<ProviderChoice>& chosen) {
    // With nothing chosen the runtime is not asked at all, so a failure to list its providers
    // cannot arise here.
    if (chosen.empty()) return;
    std::vector<std::string> available = available_providers();
    // Missing names are gathered before refusing, so that one error reports them together.
    std::vector<std::string> missing;
    for (const ProviderChoice& choice : chosen) {
        if (std::find(available.begin(), available.end(), choice.name) == available.end()) missing.push_back(choice.name);
    }
    if (missing.empty()) return;
    throw binding::ClassedRefusal("mivela_option_error", "Option providers names " + quoted_names(missing) +
                                ", which this ONNX Runtime does not have; it has " + quoted_names(available));
}

// Providers are appended in the order chosen, which ONNX Runtime takes as their priority. If one
// is refused with an exception, those before it stay in `options`, so the options should not be
// reused as if untouched.
void append_providers(runtime::ort::OrtSessionOptions* options, const std::vector<ProviderChoice>& chosen) {
    for (const ProviderChoice& choice : chosen) {
        std::vector<const char*> keys, values;
        // Bound by reference: the pointers collected here point into the strings of
        // `choice.options`, which must stay unchanged until the append call returns. Keys and
        // values pair up by index.
        for (const auto& [key, value] : choice.options) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        rewording_runtime_failures(
            as_session_error(SessionErrorKind::ExecutionProvider, "Failed to set execution providers: "), [&] {
                check(api().call<member::SessionOptionsAppendExecutionProvider>(options, choice.name.c_str(), keys.data(),
                                                                                values.data(), keys.size()));
            });
    }
}

}  // namespace mivela
