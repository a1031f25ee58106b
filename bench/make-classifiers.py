"""Classifiers for the ZipMap benchmark (zipmap.R), as converters export them: a tree ensemble
and a linear classifier on 10 features and 3 classes, each with an Int64 label and class
probabilities, once through a ZipMap and once as the tensor itself. Written to the folder given
(not committed); deterministic.

    /usr/bin/python3 make-classifiers.py <folder>
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

FEATURES = 10
LABELS = [0, 1, 2]
TREES = 100
DEPTH = 6
SEED = 20241218


def model(name, make_classifier, zipmap):
    # Without the ZipMap, the classifier's scores are the output, as converters give them.
    classifier = make_classifier("scores" if zipmap else "probabilities")
    nodes = [classifier]
    if zipmap:
        nodes.append(helper.make_node("ZipMap", ["scores"], ["probabilities"], domain="ai.onnx.ml",
                                      classlabels_int64s=LABELS))
        map_type = onnx.TypeProto()
        map_type.map_type.key_type = TensorProto.INT64
        map_type.map_type.value_type.CopyFrom(helper.make_tensor_type_proto(TensorProto.FLOAT, None))
        probabilities = helper.make_value_info("probabilities", helper.make_sequence_type_proto(map_type))
    else:
        probabilities = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [None, len(LABELS)])
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, FEATURES])],
                              [helper.make_tensor_value_info("label", TensorProto.INT64, [None]), probabilities])
    made = helper.make_model(graph, ir_version=8, producer_name="mivela bench",
                             opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 3)])
    onnx.checker.check_model(made)
    return made


def tree_ensemble(rng, scores):
    attrs = {k: [] for k in ("nodes_treeids", "nodes_nodeids", "nodes_featureids", "nodes_values", "nodes_modes",
                             "nodes_truenodeids", "nodes_falsenodeids", "class_treeids", "class_nodeids",
                             "class_ids", "class_weights")}
    inner = 2 ** DEPTH - 1
    for tree in range(TREES):
        for node in range(2 * inner + 1):
            leaf = node >= inner
            attrs["nodes_treeids"].append(tree)
            attrs["nodes_nodeids"].append(node)
            attrs["nodes_featureids"].append(0 if leaf else int(rng.integers(FEATURES)))
            attrs["nodes_values"].append(0.0 if leaf else float(rng.normal()))
            attrs["nodes_modes"].append("LEAF" if leaf else "BRANCH_LEQ")
            attrs["nodes_truenodeids"].append(0 if leaf else 2 * node + 1)
            attrs["nodes_falsenodeids"].append(0 if leaf else 2 * node + 2)
            if leaf:
                weights = rng.dirichlet(np.ones(len(LABELS))) / TREES
                for c, w in enumerate(weights):
                    attrs["class_treeids"].append(tree)
                    attrs["class_nodeids"].append(node)
                    attrs["class_ids"].append(c)
                    attrs["class_weights"].append(float(w))
    return helper.make_node("TreeEnsembleClassifier", ["X"], ["label", scores], domain="ai.onnx.ml",
                            classlabels_int64s=LABELS, post_transform="NONE", **attrs)


def linear(rng, scores):
    return helper.make_node("LinearClassifier", ["X"], ["label", scores], domain="ai.onnx.ml",
                            coefficients=[float(v) for v in rng.normal(size=len(LABELS) * FEATURES)],
                            intercepts=[float(v) for v in rng.normal(size=len(LABELS))],
                            classlabels_ints=LABELS, post_transform="SOFTMAX", multi_class=1)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, maker in (("tree_ensemble", tree_ensemble), ("linear_classifier", linear)):
        for zipmap in (True, False):
            # The same draws for both: a generator started from the same seed.
            rng = np.random.default_rng(SEED)
            path = os.path.join(folder, name + ("_zipmap" if zipmap else "") + ".onnx")
            onnx.save(model(name, lambda scores: maker(rng, scores), zipmap), path)


main()
