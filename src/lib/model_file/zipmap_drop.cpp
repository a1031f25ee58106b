/*
 * Finds the ZipMap nodes that can leave the main graph and plans the edit that removes them.
 * zipmap_rewrite first gathers the names read by nodes at any depth, then puts each node through
 * droppable, which judges its place in the graph, and read_labels, which judges its labels. A node
 * that passes both is recorded twice: in the edit, and as the data needed to rebuild the matrix
 * from the tensor. The model is only read here, and a node that fails a check is skipped, so it
 * stays as it was.
 */
#include "lib/model_file/zipmap_drop.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "lib/model_file/model_file_queries.h"

namespace mivela {

namespace {

// Every name read by a node of the graph or of the graphs inside its nodes, which may read
// names of the graph around them.
void add_read_names(const Graph& graph, std::multiset<std::string>& read) {
    for (const Node& node : graph.nodes) {
        for (const std::string& input : node.inputs) read.insert(input);
        for (const Attribute& attribute : node.attributes) {
            for (const Graph& body : attribute.graphs) add_read_names(body, read);
        }
    }
}

template <typename Items>
std::size_t count_named(const Items& items, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const auto& item) { return item.name == name; }));
}

// Relies on droppable having found the name exactly once among the outputs; a name that is not
// there would give the size of the list, which is no valid index.
std::size_t output_index(const Graph& graph, const std::string& name) {
    for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
        if (graph.outputs[i].name == name) return i;
    }
    return graph.outputs.size();
}

// Columns in the order a map's keys come: by value for numbers, by bytes for texts.
template <typename Key, typename Show>
ClassColumns columns_of(const std::vector<Key>& keys, Show show) {
    // Sorts positions rather than the keys, so each name keeps the tensor column it came from.
    // Labels {10, 2, 1} give sources {2, 1, 0} and names "1", "2", "10"; sorting the shown texts
    // instead would put "10" before "2".
    ClassColumns columns;
    columns.sources.resize(keys.size());
    std::iota(columns.sources.begin(), columns.sources.end(), std::size_t{0});
    std::sort(columns.sources.begin(), columns.sources.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    for (std::size_t source : columns.sources) columns.names.push_back(show(keys[source]));
    return columns;
}

// Takes the keys by value because it sorts them: the caller's list must keep its order, which
// columns_of reads as column numbers.
template <typename Key>
bool distinct(std::vector<Key> keys) {
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

bool droppable(const Graph& graph, const Node& node, const std::multiset<std::string>& read) {
    if (node.op_type != "ZipMap" || node.domain != "ai.onnx.ml" || node.inputs.size() != 1 || node.outputs.size() != 1) {
        return false;
    }
    const std::string& input = node.inputs.front();
    const std::string& output = node.outputs.front();
    // An empty name means an input or output left out in ONNX. An output that some node still
    // reads must stay, since removing the ZipMap would leave that reader without its input.
    if (input.empty() || output.empty() || read.count(output) != 0 || count_named(graph.outputs, output) != 1) return false;
    return count_named(graph.inputs, input) == 0 && count_named(graph.initializers, input) == 0 &&
           count_named(graph.outputs, input) == 0;
}

// The labels of a ZipMap that has them of exactly one kind, distinct; false otherwise.
bool read_labels(const Node& node, DroppedZipMap& dropped) {
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    int kinds = 0;
    for (const Attribute& attribute : node.attributes) {
        if (attribute.name == "classlabels_strings") {
            texts = attribute.strings;
            ++kinds;
        } else if (attribute.name == "classlabels_int64s") {
            numbers = attribute.ints;
            ++kinds;
        }
    }
    // Attributes are counted, not values: both kinds present is refused even when one list is
    // empty, and so is the same attribute given twice.
    if (kinds != 1 || (texts.empty() && numbers.empty())) return false;
    dropped.text_labels = !texts.empty();
    if (dropped.text_labels) {
        if (!distinct(texts)) return false;
        dropped.columns = columns_of(texts, [](const std::string& text) { return text; });
    } else {
        if (!distinct(numbers)) return false;
        dropped.columns = columns_of(numbers, [](int64_t number) { return std::to_string(number); });
    }
    return true;
}

}  // namespace

ZipMapRewrite zipmap_rewrite(const Model& model) {
    ZipMapRewrite rewrite;
    const Graph& graph = model.graph;
    if (model.graph_field_count != 1) return rewrite;
    std::multiset<std::string> read;
    add_read_names(graph, read);
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        if (!droppable(graph, node, read)) continue;
        DroppedZipMap dropped;
        if (!read_labels(node, dropped)) continue;
        // Two ZipMaps of one tensor would expose it twice.
        const std::string& tensor = node.inputs.front();
        if (std::any_of(rewrite.dropped.begin(), rewrite.dropped.end(),
                        [&](const DroppedZipMap& other) { return other.tensor == tensor; })) {
            continue;
        }
        dropped.output = output_index(graph, node.outputs.front());
        dropped.output_name = node.outputs.front();
        dropped.tensor = tensor;
        // Indices are pushed in ascending order and refer to the graph before anything is removed.
        rewrite.edit.removed_nodes.push_back(i);
        TensorOutput exposed;
        exposed.name = tensor;
        exposed.element_type = 1;  // float, the only input ZipMap takes
        exposed.has_shape = false;
        rewrite.edit.replaced_outputs.push_back({dropped.output, std::move(exposed)});
        // Moved last, because the replaced output above still reads dropped.output.
        rewrite.dropped.push_back(std::move(dropped));
    }
    return rewrite;
}

}  // namespace mivela
