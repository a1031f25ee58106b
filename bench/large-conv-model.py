# A convolutional network of about `megabytes` MB (10^6 bytes) whose weights make its size, as a
# segmentation model's do: a chain of 3x3 convolutions of 512 channels, on a small image, so that
# what its size costs is loading. For bench/stateful-load.R.
#
#   /usr/bin/python3 large-conv-model.py <megabytes> <file>
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

megabytes, out = int(sys.argv[1]), sys.argv[2]
# 512 channels, which the runtime's layout optimization takes as it takes a real network's; the
# last but one convolution has as many output channels (a multiple of 16) as make up the size.
channels = 512
per_channel = channels * 9 * 4
full = int(megabytes * 1e6 // (channels * per_channel))
rest = max(16, round((megabytes * 1e6 - full * channels * per_channel) / per_channel / 16) * 16)
widths = [channels] * (full + 1) + [rest, 1]
rng = np.random.default_rng(7)
nodes, initializers = [], []
previous, width = "image", 3
for i, out_channels in enumerate(widths):
    weight = (rng.standard_normal((out_channels, width, 3, 3), dtype=np.float32) * (1.0 / (3 * width**0.5)))
    bias = np.zeros(out_channels, dtype=np.float32)
    initializers += [numpy_helper.from_array(weight, f"w{i}"), numpy_helper.from_array(bias, f"b{i}")]
    conv = f"conv{i}"
    nodes.append(helper.make_node("Conv", [previous, f"w{i}", f"b{i}"], [conv], pads=[1, 1, 1, 1]))
    if i < len(widths) - 1:
        nodes.append(helper.make_node("Relu", [conv], [f"relu{i}"]))
        previous = f"relu{i}"
    else:
        previous = conv
    width = out_channels
graph = helper.make_graph(
    nodes, "segmentation",
    [helper.make_tensor_value_info("image", TensorProto.FLOAT, ["n", 3, 16, 16])],
    [helper.make_tensor_value_info(previous, TensorProto.FLOAT, ["n", 1, 16, 16])],
    initializer=initializers)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="bench")
model.ir_version = 8
onnx.save(model, out)
