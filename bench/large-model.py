# A model of about `megabytes` MB held in one initializer: Gather picks rows of a table, so
# the model runs on a few indices and what its size costs is loading. For bench/load.R.
#
#   /usr/bin/python3 large-model.py <megabytes> <file>
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

megabytes, out = int(sys.argv[1]), sys.argv[2]
columns = 256
rows = megabytes * 2**20 // (4 * columns)
table = (np.arange(rows * columns, dtype=np.float32) % 1000 / 1000).reshape(rows, columns)
graph = helper.make_graph(
    [helper.make_node("Gather", ["table", "index"], ["rows"], axis=0)], "large",
    [helper.make_tensor_value_info("index", TensorProto.INT64, ["n"])],
    [helper.make_tensor_value_info("rows", TensorProto.FLOAT, ["n", columns])],
    initializer=[numpy_helper.from_array(table, "table")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="bench")
model.ir_version = 8
onnx.save(model, out)
