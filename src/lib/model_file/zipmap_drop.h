// A ZipMap that only turns a probability tensor into a sequence of maps (one per row) costs far
// more than the model before it. Where it feeds a graph output and nothing else, the session's
// copy of the model goes without it: the tensor it read becomes the output, and predict()
// builds from it the matrix the maps would have given. Plain C++: no R, no runtime.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_edit.h"

namespace mivela {

// The columns of the matrix a ZipMap's maps become: one per class label, in key order (numbers
// by value, texts by their bytes), each taken from a column of the tensor the ZipMap read.
struct ClassColumns {
    std::vector<std::string> names;    // the labels as the map's keys are shown
    std::vector<std::size_t> sources;  // the tensor column of each
};

struct DroppedZipMap {
    std::size_t output = 0;   // index of the ZipMap's output among the graph's outputs
    std::string output_name;  // the ZipMap's output, as the model names it
    std::string tensor;       // the probability tensor it read, now the graph output in its place
    bool text_labels = false; // classlabels_strings (else classlabels_int64s)
    ClassColumns columns;
};

struct ZipMapRewrite {
    std::vector<DroppedZipMap> dropped;  // none: the model stays as it is
    GraphEdit edit;
};

// The ZipMaps of the main graph that can go: of ai.onnx.ml, one input and one output, labels of
// one kind without repeats, the output a graph output (once) that no node reads (in subgraphs
// neither), the input neither a graph input, nor an initializer, nor a graph output already.
ZipMapRewrite zipmap_rewrite(const Model& model);

}  // namespace mivela
