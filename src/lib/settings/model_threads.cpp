/*
 * Lowers a session's thread count to what one run's estimated work can occupy. The input sizes are
 * found first, with symbolic dimensions taken from the settings, and then multiplied by the
 * element count of the weights. When an input size cannot be known, the configured count is
 * returned as it stands.
 */
#include "lib/settings/model_threads.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

namespace mivela {

namespace {

constexpr double kWorkPerThread = 2.5e10;

double elements_of(const std::vector<int64_t>& dims) {
    // Starting at 1 makes a tensor without dimensions count as one element; a negative size counts
    // as zero.
    double elements = 1;
    for (int64_t size : dims) elements *= static_cast<double>(std::max<int64_t>(size, 0));
    return elements;
}

// The elements of one run's inputs; nothing when a size is known only at run time.
std::optional<double> input_elements(const SessionSettings& settings, const Graph& graph) {
    std::set<std::string> initializers;
    for (const Tensor& tensor : graph.initializers) initializers.insert(tensor.name);
    double elements = 0;
    for (const ValueInfo& input : graph.inputs) {
        if (initializers.count(input.name)) continue;  // a weight, not an input, unless a run overrides it
        if (input.type.kind != ValueType::Kind::Tensor || !input.type.has_shape) return std::nullopt;
        double product = 1;
        for (const Dimension& dim : input.type.dims) {
            if (dim.kind == Dimension::Kind::Value) {
                product *= static_cast<double>(std::max<int64_t>(dim.value, 0));
                continue;
            }
            auto fixed = std::find_if(settings.dimensions.begin(), settings.dimensions.end(),
                                      [&](const auto& entry) { return dim.kind == Dimension::Kind::Symbol && entry.first == dim.symbol; });
            // A dimension that is neither a value nor a symbol matches no entry, so it ends here
            // too.
            if (fixed == settings.dimensions.end()) return std::nullopt;
            product *= static_cast<double>(fixed->second);
        }
        elements += product;
    }
    return elements;
}

}  // namespace

int threads_for_model(const SessionSettings& settings, const Model& model) {
    // Spinning threads wake at no cost.
    if (!settings.threads_by_default || settings.spinning == 1) return settings.threads;
    std::optional<double> inputs = input_elements(settings, model.graph);
    if (!inputs) return settings.threads;
    double weights = 0;
    for (const Tensor& tensor : model.graph.initializers) weights += elements_of(tensor.dims);
    // With 1e6 weights and a 1x3x224x224 input (150528 elements), 1.5e11 / 2.5e10 floors to 6;
    // with 1e5 weights it floors to 0, which the clamp raises to 1.
    double fit = std::floor(std::max(weights, 1.0) * std::max(*inputs, 1.0) / kWorkPerThread);
    return static_cast<int>(std::clamp(fit, 1.0, static_cast<double>(std::max(settings.threads, 1))));
}

}  // namespace mivela
