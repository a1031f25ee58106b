"""Models for the scaling and memory runs of files.R: a dense network on 16 features, one output
per row, with LAYERS hidden layers of WIDTH units (tanh) for the compute-bound one and none for
the light one (what reading and writing cost on their own). Written to the folder given (not
committed); deterministic.

    /usr/bin/python3 make-files-models.py <folder> [layers]
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURES = 16
WIDTH = 64
SEED = 20270104


def model(name, layers):
    rng = np.random.default_rng(SEED)
    weight = lambda rows, cols: (rng.standard_normal((rows, cols)) / np.sqrt(rows)).astype(np.float32)
    inits = [numpy_helper.from_array(weight(FEATURES, WIDTH), "w_in"),
             numpy_helper.from_array(weight(WIDTH, WIDTH), "w_hidden"),
             numpy_helper.from_array(weight(WIDTH, 1), "w_out")]
    nodes = [helper.make_node("MatMul", ["x", "w_in"], ["in_product"]),
             helper.make_node("Tanh", ["in_product"], ["h0"])]
    # The hidden layers share one weight matrix: the file stays small, the work is the same.
    for k in range(layers):
        nodes += [helper.make_node("MatMul", [f"h{k}", "w_hidden"], [f"p{k + 1}"]),
                  helper.make_node("Tanh", [f"p{k + 1}"], [f"h{k + 1}"])]
    nodes.append(helper.make_node("MatMul", [f"h{layers}", "w_out"], ["score"]))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, FEATURES])],
                              [helper.make_tensor_value_info("score", TensorProto.FLOAT, [None, 1])],
                              initializer=inits)
    made = helper.make_model(graph, ir_version=8, producer_name="mivela bench",
                             opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(made)
    return made


def main():
    folder = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else 96
    os.makedirs(folder, exist_ok=True)
    onnx.save(model("dense_deep", layers), os.path.join(folder, "dense_deep.onnx"))
    onnx.save(model("dense_light", 0), os.path.join(folder, "dense_light.onnx"))


if __name__ == "__main__":
    main()
