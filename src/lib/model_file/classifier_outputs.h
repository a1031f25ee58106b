// Which outputs of a converter's classifier hold its labels and its class probabilities, and
// the class labels the model carries, read from the model file: what predict()'s classes and
// probabilities are made of. Plain C++: no R, no runtime.
#pragma once

#include <optional>
#include <string>

#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_queries.h"

namespace mivela {

struct ClassifierOutputs {
    ClassLabels labels;              // of the ZipMap of the probabilities, else of the classifier node
    std::string label_output;        // the graph output the classifier's label reaches; empty if none
    std::string probability_output;  // the graph output its probabilities reach; empty if none
    bool probability_maps = false;   // that output is a ZipMap's sequence of maps
};

// Nothing for a model without a classifier node of ai.onnx.ml or a ZipMap that feeds a graph
// output, or whose labels are empty.
std::optional<ClassifierOutputs> classifier_outputs(const Graph& graph);

}  // namespace mivela
