"""The four models of the defaults benchmark (defaults.R), written to the folder given (not
committed; deterministic):

- detector.onnx: a convolutional text detector's shape, a strided backbone of conv / batch norm /
  ReLU blocks on a 1 x 3 x 512 x 512 image, upsampled back to a one-channel map with a sigmoid;
- mlp.onnx: three dense layers (32 -> 128 -> 64 -> 1) on a batch of any size (the benchmark
  sends 10^5 rows);
- tiny.onnx: a logistic regression on 4 features (the benchmark calls it 10^4 times);
- transformer.onnx: one encoder block (layer norm, 4-head self-attention, feed-forward with
  GELU) on 4 sequences of 128 tokens of width 256.

    /usr/bin/python3 make-defaults-models.py <folder>
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEED = 20270104
rng = np.random.default_rng(SEED)
nodes = []
initializers = []


def weight(name, shape, scale=None):
    scale = scale if scale is not None else 1.0 / np.sqrt(np.prod(shape[1:]) if len(shape) > 1 else shape[0])
    initializers.append(numpy_helper.from_array((rng.normal(size=shape) * scale).astype(np.float32), name))
    return name


def constant(name, values, dtype=np.int64):
    initializers.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
    return name


def node(op, inputs, output, **attrs):
    nodes.append(helper.make_node(op, inputs, [output], **attrs))
    return output


def save(folder, name, inputs, outputs):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    made = helper.make_model(graph, ir_version=8, producer_name="mivela bench",
                             opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(made)
    onnx.save(made, os.path.join(folder, name + ".onnx"))
    nodes.clear()
    initializers.clear()


def conv_block(x, name, channels_in, channels_out, stride):
    w = weight(name + "_w", [channels_out, channels_in, 3, 3])
    y = node("Conv", [x, w], name + "_conv", pads=[1, 1, 1, 1], strides=[stride, stride])
    scale = constant(name + "_scale", np.ones(channels_out), np.float32)
    bias = constant(name + "_bias", rng.normal(size=channels_out) * 0.1, np.float32)
    mean = constant(name + "_mean", np.zeros(channels_out), np.float32)
    var = constant(name + "_var", np.ones(channels_out), np.float32)
    y = node("BatchNormalization", [y, scale, bias, mean, var], name + "_bn")
    return node("Relu", [y], name + "_relu")


def detector(folder):
    x = "image"
    widths = [(3, 16, 2), (16, 32, 1), (32, 32, 2), (32, 64, 1), (64, 64, 2), (64, 96, 1), (96, 96, 2), (96, 128, 1)]
    for i, (cin, cout, stride) in enumerate(widths):
        x = conv_block(x, "b%d" % i, cin, cout, stride)
    x = conv_block(x, "neck", 128, 64, 1)
    x = node("Resize", [x, "", constant("up_scales", [1, 1, 16, 16], np.float32)], "up", mode="nearest")
    x = conv_block(x, "head", 64, 16, 1)
    x = node("Conv", [x, weight("map_w", [1, 16, 1, 1])], "map")
    node("Sigmoid", [x], "probability")
    save(folder, "detector", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 512, 512])],
         [helper.make_tensor_value_info("probability", TensorProto.FLOAT, [1, 1, 512, 512])])


def mlp(folder):
    x = "X"
    for i, (cin, cout) in enumerate([(32, 128), (128, 64), (64, 1)]):
        x = node("Gemm", [x, weight("w%d" % i, [cin, cout]), weight("b%d" % i, [cout], 0.1)], "dense%d" % i)
        if cout != 1:
            x = node("Relu", [x], "relu%d" % i)
    node("Identity", [x], "score")
    save(folder, "mlp", [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["batch", 32])],
         [helper.make_tensor_value_info("score", TensorProto.FLOAT, ["batch", 1])])


def tiny(folder):
    x = node("MatMul", ["X", weight("w", [4, 3])], "logits_raw")
    x = node("Add", [x, weight("b", [3], 0.1)], "logits")
    node("Softmax", [x], "probabilities", axis=1)
    save(folder, "tiny", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 4])],
         [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 3])])


def layer_norm(x, name, width):
    scale = constant(name + "_scale", np.ones(width), np.float32)
    bias = constant(name + "_bias", np.zeros(width), np.float32)
    return node("LayerNormalization", [x, scale, bias], name, axis=-1, epsilon=1e-5)


def transformer(folder, batch=4, tokens=128, width=256, heads=4):
    head = width // heads
    x = layer_norm("tokens", "ln1", width)
    qkv = node("MatMul", [x, weight("qkv_w", [width, 3 * width])], "qkv")
    parts = ["q", "k", "v"]
    nodes.append(helper.make_node("Split", [qkv, constant("qkv_sizes", [width] * 3)], parts, axis=2))
    shape = constant("heads_shape", [batch, tokens, heads, head])
    split = {}
    for part in parts:
        shaped = node("Reshape", [part, shape], part + "_heads")
        split[part] = node("Transpose", [shaped], part + "_t", perm=[0, 2, 3, 1] if part == "k" else [0, 2, 1, 3])
    scores = node("MatMul", [split["q"], split["k"]], "scores")
    scores = node("Mul", [scores, constant("scale", np.float32(1 / np.sqrt(head)), np.float32)], "scaled")
    attention = node("Softmax", [scores], "attention", axis=-1)
    mixed = node("MatMul", [attention, split["v"]], "mixed")
    mixed = node("Transpose", [mixed], "mixed_t", perm=[0, 2, 1, 3])
    mixed = node("Reshape", [mixed, constant("tokens_shape", [batch, tokens, width])], "joined")
    attended = node("MatMul", [mixed, weight("out_w", [width, width])], "attended")
    x = node("Add", ["tokens", attended], "residual1")
    y = layer_norm(x, "ln2", width)
    y = node("MatMul", [y, weight("ff1_w", [width, 4 * width])], "ff1")
    # GELU as erf makes it: x * (1 + erf(x / sqrt(2))) / 2.
    erf = node("Erf", [node("Mul", [y, constant("inv_sqrt2", np.float32(1 / np.sqrt(2)), np.float32)], "ff1_s")], "ff1_erf")
    gate = node("Add", [erf, constant("one", np.float32(1), np.float32)], "ff1_gate")
    y = node("Mul", [node("Mul", [y, gate], "ff1_g"), constant("half", np.float32(0.5), np.float32)], "gelu")
    y = node("MatMul", [y, weight("ff2_w", [4 * width, width])], "ff2")
    node("Add", [x, y], "encoded")
    save(folder, "transformer", [helper.make_tensor_value_info("tokens", TensorProto.FLOAT, [batch, tokens, width])],
         [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [batch, tokens, width])])


if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for make in (detector, mlp, tiny, transformer):
        make(folder)
