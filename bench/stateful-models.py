# The two models of bench/stateful.R, written into <folder>:
#   vad.onnx      a streaming voice-activity model with Silero's interface: input [1, 576],
#                 state [2, 1, 128], sr Int64 scalar -> output [1, 1], stateN [2, 1, 128]; an If
#                 on the sample rate, dense layers and an LSTM whose state goes from call to call.
#   decoder.onnx  a decoder step with a key/value cache: x [1, 1, 256], past [8, 1, 4, past, 64]
#                 (key and value of 4 layers, 4 heads of 64) -> y [1, 1, 256] and present
#                 [8, 1, 4, past + 1, 64], the cache one position longer.
#
#   /usr/bin/python3 stateful-models.py <folder>
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FLOAT, INT64 = TensorProto.FLOAT, TensorProto.INT64
rng = np.random.default_rng(7)


def weight(name, *shape, scale=None):
    scale = scale if scale is not None else 1 / np.sqrt(shape[0])
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="bench")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vad(path):
    hidden = 128
    # 16 kHz input goes as it is; any other rate is scaled down, as a resampling stand-in.
    then_branch = helper.make_graph([helper.make_node("Identity", ["input"], ["chosen_then"])], "rate_16k", [],
                                    [helper.make_tensor_value_info("chosen_then", FLOAT, [1, 576])])
    else_branch = helper.make_graph([helper.make_node("Mul", ["input", "half"], ["chosen_else"])], "rate_other", [],
                                    [helper.make_tensor_value_info("chosen_else", FLOAT, [1, 576])])
    nodes = [
        helper.make_node("Equal", ["sr", "rate_16k"], ["is_16k"]),
        helper.make_node("If", ["is_16k"], ["chosen"], then_branch=then_branch, else_branch=else_branch),
        helper.make_node("MatMul", ["chosen", "w_in"], ["dense_1"]),
        helper.make_node("Relu", ["dense_1"], ["relu_1"]),
        helper.make_node("MatMul", ["relu_1", "w_mid"], ["dense_2"]),
        helper.make_node("Relu", ["dense_2"], ["relu_2"]),
        helper.make_node("Reshape", ["relu_2", "sequence_shape"], ["sequence"]),
        helper.make_node("Split", ["state", "halves"], ["h0", "c0"], axis=0),
        helper.make_node("LSTM", ["sequence", "w_lstm", "r_lstm", "b_lstm", "", "h0", "c0"], ["", "h1", "c1"],
                         hidden_size=hidden),
        helper.make_node("Concat", ["h1", "c1"], ["stateN"], axis=0),
        helper.make_node("Reshape", ["h1", "row_shape"], ["h_row"]),
        helper.make_node("MatMul", ["h_row", "w_out"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["output"]),
    ]
    initializers = [
        const("rate_16k", 16000), numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"),
        weight("w_in", 576, 1536), weight("w_mid", 1536, hidden),
        const("sequence_shape", [1, 1, hidden]), const("halves", [1, 1]), const("row_shape", [1, hidden]),
        weight("w_lstm", 1, 4 * hidden, hidden, scale=0.1), weight("r_lstm", 1, 4 * hidden, hidden, scale=0.1),
        weight("b_lstm", 1, 8 * hidden, scale=0.1), weight("w_out", hidden, 1),
    ]
    graph = helper.make_graph(nodes, "vad", [
        helper.make_tensor_value_info("input", FLOAT, [1, 576]),
        helper.make_tensor_value_info("state", FLOAT, [2, 1, hidden]),
        helper.make_tensor_value_info("sr", INT64, []),
    ], [
        helper.make_tensor_value_info("output", FLOAT, [1, 1]),
        helper.make_tensor_value_info("stateN", FLOAT, [2, 1, hidden]),
    ], initializer=initializers)
    save(graph, path)


def decoder(path, layers=4, hidden=256, heads=4):
    size = hidden // heads
    nodes, initializers, present = [], [], []
    initializers += [const("heads_shape", [1, 1, heads, size]), const("row_shape", [1, 1, hidden]),
                     numpy_helper.from_array(np.array(1 / np.sqrt(size), dtype=np.float32), "scale")]
    x = "x"
    for layer in range(layers):
        p = f"l{layer}_"
        for part in ("q", "k", "v", "o"):
            initializers.append(weight(p + "w" + part, hidden, hidden))
        for slot, part in ((2 * layer, "k"), (2 * layer + 1, "v")):
            initializers.append(const(p + "slot_" + part, slot))
            # This layer's past keys (values): [1, heads, past, size].
            nodes.append(helper.make_node("Gather", ["past", p + "slot_" + part], [p + "past_" + part], axis=0))
        for part in ("q", "k", "v"):
            nodes += [helper.make_node("MatMul", [x, p + "w" + part], [p + part + "_flat"]),
                      helper.make_node("Reshape", [p + part + "_flat", "heads_shape"], [p + part + "_heads"]),
                      helper.make_node("Transpose", [p + part + "_heads"], [p + part], perm=[0, 2, 1, 3])]
        nodes += [
            helper.make_node("Concat", [p + "past_k", p + "k"], [p + "keys"], axis=2),
            helper.make_node("Concat", [p + "past_v", p + "v"], [p + "values"], axis=2),
            helper.make_node("Transpose", [p + "keys"], [p + "keys_t"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [p + "q", p + "keys_t"], [p + "scores_raw"]),
            helper.make_node("Mul", [p + "scores_raw", "scale"], [p + "scores"]),
            helper.make_node("Softmax", [p + "scores"], [p + "weights"], axis=-1),
            helper.make_node("MatMul", [p + "weights", p + "values"], [p + "attended"]),
            helper.make_node("Transpose", [p + "attended"], [p + "attended_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "attended_t", "row_shape"], [p + "attended_row"]),
            helper.make_node("MatMul", [p + "attended_row", p + "wo"], [p + "projected"]),
            helper.make_node("Add", [x, p + "projected"], [p + "sum"]),
            helper.make_node("Tanh", [p + "sum"], [p + "out"]),
        ]
        for part in ("keys", "values"):
            initializers.append(const(p + "axis0", [0])) if part == "keys" else None
            nodes.append(helper.make_node("Unsqueeze", [p + part, p + "axis0"], [p + part + "_slot"]))
            present.append(p + part + "_slot")
        x = p + "out"
    nodes += [helper.make_node("Concat", present, ["present"], axis=0), helper.make_node("Identity", [x], ["y"])]
    graph = helper.make_graph(nodes, "decoder", [
        helper.make_tensor_value_info("x", FLOAT, [1, 1, hidden]),
        helper.make_tensor_value_info("past", FLOAT, [2 * layers, 1, heads, "past", size]),
    ], [
        helper.make_tensor_value_info("y", FLOAT, [1, 1, hidden]),
        helper.make_tensor_value_info("present", FLOAT, [2 * layers, 1, heads, "present", size]),
    ], initializer=initializers)
    save(graph, path)


folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
vad(os.path.join(folder, "vad.onnx"))
decoder(os.path.join(folder, "decoder.onnx"))
