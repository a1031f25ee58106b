"""Generate the small ONNX models used by mivela's tests, benchmarks and examples.

Run from the package root with Debian's Python, which has the onnx module:

    /usr/bin/python3 tools/make-fixtures.py

It writes tests/testthat/fixtures/*.onnx, the models with external data under
tests/testthat/fixtures/external/ (their data files beside them, one outside) and
inst/extdata/{linear,iris_logreg,iris_tree,token_embedding,scaled}.onnx.
The outputs are committed, so running the tests needs no Python; rerun this
only when a fixture changes and commit the result. Output is deterministic
(fixed seed, no timestamps): two runs give byte-identical files.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, external_data_helper, helper, numpy_helper

# IR 8 / opset 17 / ai.onnx.ml 3: what ONNX Runtime 1.30 loads and onnx 1.12 checks.
IR_VERSION = 8
OPSET = 17
ML_OPSET = 3
SEED = 20240601

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "testthat", "fixtures")
EXTDATA = os.path.join(ROOT, "inst", "extdata")

F32 = TensorProto.FLOAT
F64 = TensorProto.DOUBLE
I64 = TensorProto.INT64
STR = TensorProto.STRING


def tensor(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def make(graph_name, nodes, inputs, outputs, doc=None, initializers=(), ml=False):
    graph = helper.make_graph(
        nodes, graph_name, inputs, outputs, initializer=list(initializers),
        doc_string=doc)
    opsets = [helper.make_opsetid("", OPSET)]
    if ml:
        opsets.append(helper.make_opsetid("ai.onnx.ml", ML_OPSET))
    # No producer_version or other run-dependent fields, so reruns are byte-identical.
    return helper.make_model(graph, opset_imports=opsets, ir_version=IR_VERSION,
                             producer_name="mivela make-fixtures")


def label_encoder(inp, out, name="encode"):
    # "NA" and "" are keys so tests can tell them apart from R's NA_character_.
    return helper.make_node(
        "LabelEncoder", [inp], [out], name=name, domain="ai.onnx.ml",
        keys_strings=["a", "b", "NA", ""], values_floats=[1.0, 2.0, 3.0, 4.0],
        default_float=-1.0)


def identity():
    return make("identity",
                [helper.make_node("Identity", ["x"], ["y"])],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"])])


def add_mul():
    return make("add_mul",
                [helper.make_node("Add", ["a", "b"], ["sum"]),
                 helper.make_node("Mul", ["a", "b"], ["product"])],
                [tensor("a", F32, ["batch", 3]), tensor("b", F32, ["batch", 3])],
                [tensor("sum", F32, ["batch", 3]), tensor("product", F32, ["batch", 3])])


def no_inputs():
    value = numpy_helper.from_array(np.array([1.5, -2.5], dtype=np.float32), "value")
    return make("no_inputs",
                [helper.make_node("Constant", [], ["c"], value=value)],
                [], [tensor("c", F32, [2])])


def rank0():
    # Opset 13+ ReduceSum: leaving out the axes input reduces over every axis.
    return make("rank0",
                [helper.make_node("ReduceSum", ["x"], ["total"], keepdims=0)],
                [tensor("x", F32, ["n"])], [tensor("total", F32, [])])


def fixed_1x3():
    return make("fixed_1x3",
                [helper.make_node("Relu", ["x"], ["y"])],
                [tensor("x", F32, [1, 3])], [tensor("y", F32, [1, 3])])


def int64_input():
    return make("int64_input",
                [helper.make_node("Cast", ["x"], ["y"], to=F32)],
                [tensor("x", I64, ["n"])], [tensor("y", F32, ["n"])])


def int64_output():
    return make("int64_output",
                [helper.make_node("Identity", ["x"], ["scores"]),
                 helper.make_node("Cast", ["x"], ["labels"], to=I64)],
                [tensor("x", F32, ["n"])],
                [tensor("scores", F32, ["n"]), tensor("labels", I64, ["n"])])


def double_output():
    return make("double_output",
                [helper.make_node("Cast", ["x"], ["y"], to=F64)],
                [tensor("x", F32, ["n"])], [tensor("y", F64, ["n"])])


def string_input():
    return make("string_input",
                [label_encoder("words", "codes")],
                [tensor("words", STR, ["n"])], [tensor("codes", F32, ["n"])], ml=True)


def accented_text():
    # Non-ASCII input name and keys: R may hold either in Latin-1, and they must still match.
    encode = helper.make_node(
        "LabelEncoder", ["pr\u00e9nom"], ["code"], name="encode", domain="ai.onnx.ml",
        keys_strings=["\u00e9mile", "zo\u00e9"], values_floats=[1.0, 2.0], default_float=-1.0)
    return make("accented_text", [encode],
                [tensor("pr\u00e9nom", STR, ["n"])], [tensor("code", F32, ["n"])], ml=True)


def mixed_inputs():
    two = numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two")
    return make("mixed_inputs",
                [helper.make_node("Mul", ["x", "two"], ["y"]),
                 label_encoder("words", "codes")],
                [tensor("x", F32, ["n"]), tensor("words", STR, ["m"])],
                [tensor("y", F32, ["n"]), tensor("codes", F32, ["m"])],
                initializers=[two], ml=True)


def sequence_output():
    seq = helper.make_tensor_sequence_value_info("parts", F32, ["n"])
    return make("sequence_output",
                [helper.make_node("Identity", ["x"], ["y"]),
                 helper.make_node("SequenceConstruct", ["x", "x"], ["parts"])],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"]), seq])


def sequence_of_maps(name, key_type):
    # onnx 1.12's helper has no make_map_type_proto; fill the proto by hand.
    map_type = onnx.TypeProto()
    map_type.map_type.key_type = key_type
    map_type.map_type.value_type.CopyFrom(helper.make_tensor_type_proto(F32, None))
    return helper.make_value_info(name, helper.make_sequence_type_proto(map_type))


def map_output():
    probs = sequence_of_maps("probs", I64)
    return make("map_output",
                [helper.make_node("ZipMap", ["x"], ["probs"], domain="ai.onnx.ml",
                                  classlabels_int64s=[10, 20, 30])],
                [tensor("x", F32, [1, 3])], [probs], ml=True)


def optional_float(name):
    return helper.make_value_info(
        name, helper.make_optional_type_proto(helper.make_tensor_type_proto(F32, ["n"])))


def optional_output():
    return make("optional_output",
                [helper.make_node("Identity", ["x"], ["y"]),
                 helper.make_node("Optional", ["x"], ["maybe"])],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"]), optional_float("maybe")])


def empty_optional():
    # No input: the node yields an optional holding nothing.
    node = helper.make_node("Optional", [], ["nothing"],
                            type=helper.make_tensor_type_proto(F32, None))
    nothing = helper.make_value_info(
        "nothing", helper.make_optional_type_proto(helper.make_tensor_type_proto(F32, None)))
    return make("empty_optional",
                [helper.make_node("Identity", ["x"], ["y"]), node],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"]), nothing])


def escaped_dims():
    # Dim names that need escaping when printed: quote, backslash, TAB, non-ASCII.
    dims = ['ba"tch', "back\\slash", "tab\there", "\u00fcn\u00ef", 2]
    return make("escaped_dims",
                [helper.make_node("Identity", ["x"], ["y"])],
                [tensor("x", F32, dims)], [tensor("y", F32, dims)])


def many_types():
    # The extra inputs are left unused: ONNX allows that, and ONNX Runtime still
    # lists and accepts them, which is all these tests need.
    return make("many_types",
                [helper.make_node("Identity", ["x"], ["y"])],
                [tensor("i64", I64, ["n"]), tensor("f64", F64, ["n"]),
                 tensor("flag", TensorProto.BOOL, ["n"]),
                 tensor("u8", TensorProto.UINT8, ["n"]),
                 tensor("h", TensorProto.FLOAT16, ["n"]),
                 tensor("x", F32, ["n"])],
                [tensor("y", F32, ["n"])])


def mlp(rng):
    w1 = numpy_helper.from_array((rng.standard_normal((64, 128)) * 0.1).astype(np.float32), "w1")
    b1 = numpy_helper.from_array((rng.standard_normal(128) * 0.1).astype(np.float32), "b1")
    w2 = numpy_helper.from_array((rng.standard_normal((128, 10)) * 0.1).astype(np.float32), "w2")
    b2 = numpy_helper.from_array((rng.standard_normal(10) * 0.1).astype(np.float32), "b2")
    return make("mlp",
                [helper.make_node("MatMul", ["x", "w1"], ["h1"]),
                 helper.make_node("Add", ["h1", "b1"], ["h1b"]),
                 helper.make_node("Relu", ["h1b"], ["h1r"]),
                 helper.make_node("MatMul", ["h1r", "w2"], ["h2"]),
                 helper.make_node("Add", ["h2", "b2"], ["logits"])],
                [tensor("x", F32, ["batch", 64])], [tensor("logits", F32, ["batch", 10])],
                doc="Benchmark MLP: 64 -> 128 (ReLU) -> 10, random weights.",
                initializers=[w1, b1, w2, b2])


def relu():
    return make("relu",
                [helper.make_node("Relu", ["x"], ["y"])],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"])])


def linear():
    w = numpy_helper.from_array(np.array([[1, 0], [0, 1], [1, 1]], dtype=np.float32), "W")
    b = numpy_helper.from_array(np.array([0.5, -0.5], dtype=np.float32), "b")
    return make("linear",
                [helper.make_node("MatMul", ["x", "W"], ["xW"]),
                 helper.make_node("Add", ["xW", "b"], ["y"])],
                [tensor("x", F32, ["batch", 3])], [tensor("y", F32, ["batch", 2])],
                doc=("y = x %*% W + b with W = [[1, 0], [0, 1], [1, 1]] and b = [0.5, -0.5], "
                     "so y[, 1] = x1 + x3 + 0.5 and y[, 2] = x2 + x3 - 0.5."),
                initializers=[w, b])


# Models whose answers depend on the layout: each differs for an array and its transpose, so a
# test that compares with values computed in R catches rows read as columns.

def square_3x3():
    a = np.array([[1, 2, 0], [0, 1, 3], [4, 0, 1]], dtype=np.float32)
    return make("square_3x3",
                [helper.make_node("MatMul", ["x", "A"], ["y"])],
                [tensor("x", F32, [3, 3])], [tensor("y", F32, [3, 3])],
                doc="y = x %*% A with A = [[1, 2, 0], [0, 1, 3], [4, 0, 1]] (rows).",
                initializers=[numpy_helper.from_array(a, "A")])


def nchw_conv():
    # One 2x2 kernel over two channels of a 3x4 image, no padding: [N, 2, 3, 4] -> [N, 1, 2, 3].
    w = np.array([[[[1, 2], [3, 4]], [[-1, 0.5], [0.25, -2]]]], dtype=np.float32)
    b = np.array([0.5], dtype=np.float32)
    return make("nchw_conv",
                [helper.make_node("Conv", ["x", "W", "B"], ["y"], kernel_shape=[2, 2])],
                [tensor("x", F32, ["N", 2, 3, 4])], [tensor("y", F32, ["N", 1, 2, 3])],
                doc="y[n, 0, h, w] = 0.5 + sum over c, i, j of W[0, c, i, j] * x[n, c, h + i, w + j].",
                initializers=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])


def transpose_sym():
    return make("transpose_sym",
                [helper.make_node("Transpose", ["x"], ["y"])],
                [tensor("x", F32, ["rows", "cols"])], [tensor("y", F32, ["cols", "rows"])])


def rows_of_3():
    shape = numpy_helper.from_array(np.array([-1, 3], dtype=np.int64), "shape")
    return make("rows_of_3",
                [helper.make_node("Reshape", ["x", "shape"], ["y"])],
                [tensor("x", F32, ["n"])], [tensor("y", F32, [None, 3])],
                initializers=[shape])


def dynamic_reshape():
    return make("dynamic_reshape",
                [helper.make_node("Cast", ["shape"], ["shape64"], to=I64),
                 helper.make_node("Reshape", ["x", "shape64"], ["y"])],
                [tensor("x", F32, ["n"]), tensor("shape", F32, [2])],
                [tensor("y", F32, [None, None])])


def string_column():
    return make("string_column",
                [label_encoder("words", "codes")],
                [tensor("words", STR, ["n", 1])], [tensor("codes", F32, ["n", 1])], ml=True)


def wide_mlp():
    # Heavy per row (about two million multiply-adds) and still tiny on disk: the weights are
    # sin(f i^2) over i = 0, 1, ..., computed when the session is loaded (sines of a plain range
    # would make every weight matrix of rank 2).
    nodes = []
    inits = []
    sizes = [64, 1024, 1024, 1024, 10]
    last = "x"
    for k in range(len(sizes) - 1):
        rows, cols = sizes[k], sizes[k + 1]
        inits += [numpy_helper.from_array(np.array(rows * cols, dtype=np.float32), "n%d" % k),
                  numpy_helper.from_array(np.array([rows, cols], dtype=np.int64), "s%d" % k),
                  numpy_helper.from_array(np.array(0.0007 + 0.0003 * k, dtype=np.float32), "f%d" % k),
                  numpy_helper.from_array(np.array(1 / np.sqrt(rows), dtype=np.float32), "c%d" % k)]
        nodes += [helper.make_node("Range", ["zero", "n%d" % k, "one"], ["r%d" % k]),
                  helper.make_node("Mul", ["r%d" % k, "r%d" % k], ["rr%d" % k]),
                  helper.make_node("Mul", ["rr%d" % k, "f%d" % k], ["a%d" % k]),
                  helper.make_node("Sin", ["a%d" % k], ["sin%d" % k]),
                  helper.make_node("Mul", ["sin%d" % k, "c%d" % k], ["scaled%d" % k]),
                  helper.make_node("Reshape", ["scaled%d" % k, "s%d" % k], ["w%d" % k]),
                  helper.make_node("MatMul", [last, "w%d" % k], ["m%d" % k])]
        if k < len(sizes) - 2:
            nodes.append(helper.make_node("Tanh", ["m%d" % k], ["h%d" % k]))
            last = "h%d" % k
        else:
            nodes.append(helper.make_node("Identity", ["m%d" % k], ["scores"]))
    inits += [numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"),
              numpy_helper.from_array(np.array(1, dtype=np.float32), "one")]
    return make("wide_mlp", nodes,
                [tensor("x", F32, ["batch", 64])], [tensor("scores", F32, ["batch", 10])],
                doc="Parallel-scoring benchmark: 64 -> 3 x 1024 (tanh) -> 10, weights sin(f i^2).",
                initializers=inits)


def described():
    # Every field of the model's metadata set, with a custom map as exporters write one.
    model = make("described_graph",
                 [helper.make_node("Identity", ["x"], ["y"])],
                 [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"])],
                 doc="The graph's own description.")
    model.domain = "org.mivela.tests"
    model.model_version = 7
    model.doc_string = "A model that describes itself."
    helper.set_model_props(model, {"labels": "setosa,versicolor,virginica", "author": "mivela",
                                   "\u00e9t\u00e9": "accented key"})
    return model


def conv_net(rng):
    # A small image network with the structure of real ones: conv, batch norm and ReLU blocks at
    # 224 x 224, a strided block, global pooling and a dense layer. Few channels keep the file
    # small while each image still costs about 0.4 billion multiply-adds.
    nodes, inits = [], []
    last, channels = "image", 3
    blocks = [(12, 1), (12, 1), (12, 1), (12, 1), (24, 2), (24, 1), (24, 1)]
    for k, (width, stride) in enumerate(blocks):
        fan_in = channels * 9
        weight = rng.normal(0, np.sqrt(2 / fan_in), (width, channels, 3, 3)).astype(np.float32)
        inits += [numpy_helper.from_array(weight, "w%d" % k),
                  numpy_helper.from_array(rng.normal(0, 0.1, width).astype(np.float32), "beta%d" % k),
                  numpy_helper.from_array(rng.uniform(0.5, 1.5, width).astype(np.float32), "gamma%d" % k),
                  numpy_helper.from_array(rng.normal(0, 0.1, width).astype(np.float32), "mean%d" % k),
                  numpy_helper.from_array(rng.uniform(0.5, 1.5, width).astype(np.float32), "var%d" % k)]
        nodes += [helper.make_node("Conv", [last, "w%d" % k], ["conv%d" % k], pads=[1, 1, 1, 1],
                                   strides=[stride, stride], kernel_shape=[3, 3]),
                  helper.make_node("BatchNormalization", ["conv%d" % k, "gamma%d" % k, "beta%d" % k,
                                                          "mean%d" % k, "var%d" % k], ["bn%d" % k]),
                  helper.make_node("Relu", ["bn%d" % k], ["act%d" % k])]
        last, channels = "act%d" % k, width
    dense = rng.normal(0, np.sqrt(1 / channels), (channels, 10)).astype(np.float32)
    inits += [numpy_helper.from_array(dense, "dense"),
              numpy_helper.from_array(np.zeros(10, dtype=np.float32), "bias")]
    nodes += [helper.make_node("GlobalAveragePool", [last], ["pooled"]),
              helper.make_node("Flatten", ["pooled"], ["features"]),
              helper.make_node("Gemm", ["features", "dense", "bias"], ["scores"])]
    return make("conv_net", nodes,
                [tensor("image", F32, ["batch", 3, 224, 224])], [tensor("scores", F32, ["batch", 10])],
                doc="Benchmark: 7 conv / batch norm / ReLU blocks on 224 x 224 images, pooled, 10 scores.",
                initializers=inits)


def iris_logreg():
    # Softmax regression on the four iris measurements, fitted in R with gradient descent and
    # an L2 penalty (98.7% of iris classified right); columns setosa, versicolor, virginica.
    w = np.array([[0.342, 0.251, -0.593],
                  [1.295, -0.409, -0.886],
                  [-2.128, -0.035, 2.162],
                  [-0.966, -0.769, 1.735]], dtype=np.float32)
    b = np.array([2.921, 2.670, -5.591], dtype=np.float32)
    return make("iris_logreg",
                [helper.make_node("MatMul", ["X", "W"], ["XW"]),
                 helper.make_node("Add", ["XW", "b"], ["z"]),
                 helper.make_node("Softmax", ["z"], ["probabilities"], axis=-1)],
                [tensor("X", F32, ["batch", 4])], [tensor("probabilities", F32, ["batch", 3])],
                doc=("Species probabilities (setosa, versicolor, virginica) from Sepal.Length, "
                     "Sepal.Width, Petal.Length, Petal.Width: softmax(X %*% W + b)."),
                initializers=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "b")])


# ---- Models as exporters make them: every element type, classifiers, token models, state ----

BOOL = TensorProto.BOOL
I8 = TensorProto.INT8
I16 = TensorProto.INT16
I32 = TensorProto.INT32
U8 = TensorProto.UINT8
U16 = TensorProto.UINT16
U32 = TensorProto.UINT32
U64 = TensorProto.UINT64
F16 = TensorProto.FLOAT16
BF16 = TensorProto.BFLOAT16

# (input name, element type, dims) of typed_identity; each output "<name>_out" is the input.
# The vectors are independent, each of a length of its own: a symbol shared by inputs says that
# they have one size.
TYPED_IDENTITY = [
    ("f64", F64, ["rows", "cols"]), ("f16", F16, ["n_f16"]), ("bf16", BF16, ["n_bf16"]), ("i8", I8, ["n_i8"]),
    ("i16", I16, ["n_i16"]), ("i32", I32, ["n_i32"]), ("i64", I64, ["rows", "cols"]), ("u8", U8, ["n_u8"]),
    ("u16", U16, ["n_u16"]), ("u32", U32, ["n_u32"]), ("u64", U64, ["n_u64"]), ("flag", BOOL, ["rows", "cols"]),
    ("text", STR, ["rows", "cols"]),
]


def typed_identity():
    return make("typed_identity",
                [helper.make_node("Identity", [name], [name + "_out"]) for name, _, _ in TYPED_IDENTITY],
                [tensor(name, elem, dims) for name, elem, dims in TYPED_IDENTITY],
                [tensor(name + "_out", elem, dims) for name, elem, dims in TYPED_IDENTITY],
                doc="Every element type in and out unchanged; 2-D inputs show the layout.")


def typed_compute():
    # Each output is worked out from one typed input, so a value read wrong on the way in shows
    # even if it were read back the same wrong way.
    one = numpy_helper.from_array(np.array(1, dtype=np.int64), "one")
    two = numpy_helper.from_array(np.array(2.0, dtype=np.float64), "two")
    return make("typed_compute",
                [helper.make_node("Add", ["i64", "one"], ["i64_plus_one"]),
                 helper.make_node("Div", ["f64", "two"], ["f64_half"]),
                 helper.make_node("Not", ["flag"], ["flag_not"]),
                 helper.make_node("Cast", ["u8"], ["u8_as_int8"], to=I8),
                 helper.make_node("Cast", ["i32"], ["i32_as_float"], to=F32),
                 helper.make_node("Cast", ["f16"], ["f16_as_float"], to=F32),
                 helper.make_node("Add", ["f16", "f16"], ["f16_doubled"]),
                 helper.make_node("LabelEncoder", ["text"], ["text_upper"], name="upper", domain="ai.onnx.ml",
                                  keys_strings=["a", "b", "z\u00e9"], values_strings=["A", "B", "Z\u00c9"],
                                  default_string="?")],
                # Independent vectors, each of a length of its own.
                [tensor("i64", I64, ["n_i64"]), tensor("f64", F64, ["n_f64"]), tensor("flag", BOOL, ["n_flag"]),
                 tensor("u8", U8, ["n_u8"]), tensor("i32", I32, ["n_i32"]), tensor("f16", F16, ["n_f16"]),
                 tensor("text", STR, ["n_text"])],
                [tensor("i64_plus_one", I64, ["n_i64"]), tensor("f64_half", F64, ["n_f64"]),
                 tensor("flag_not", BOOL, ["n_flag"]), tensor("u8_as_int8", I8, ["n_u8"]),
                 tensor("i32_as_float", F32, ["n_i32"]), tensor("f16_as_float", F32, ["n_f16"]),
                 tensor("f16_doubled", F16, ["n_f16"]), tensor("text_upper", STR, ["n_text"])],
                doc=("i64 + 1; f64 / 2; !flag; u8 cast to int8 (wrapping: 255 is -1); i32 and f16 cast to "
                     "float32; f16 + f16 in float16; text in upper case by a table: a, b, z\u00e9; else ?."),
                initializers=[one, two], ml=True)


def iris_tree():
    # A decision tree on the iris measurements as converters write one: TreeEnsembleClassifier with
    # an Int64 label and a ZipMap of class -> probability. Petal.Length <= 2.45: class 0 (setosa);
    # else Petal.Width <= 1.75: class 1 (versicolor) 0.907, class 2 0.093; else 0.022 and 0.978.
    tree = helper.make_node(
        "TreeEnsembleClassifier", ["X"], ["label", "scores"], name="tree", domain="ai.onnx.ml",
        nodes_treeids=[0, 0, 0, 0, 0], nodes_nodeids=[0, 1, 2, 3, 4],
        nodes_featureids=[2, 0, 3, 0, 0], nodes_values=[2.45, 0.0, 1.75, 0.0, 0.0],
        nodes_modes=["BRANCH_LEQ", "LEAF", "BRANCH_LEQ", "LEAF", "LEAF"],
        nodes_truenodeids=[1, 0, 3, 0, 0], nodes_falsenodeids=[2, 0, 4, 0, 0],
        class_treeids=[0, 0, 0, 0, 0, 0, 0], class_nodeids=[1, 3, 3, 4, 4, 1, 1],
        class_ids=[0, 1, 2, 1, 2, 1, 2], class_weights=[1.0, 0.907, 0.093, 0.022, 0.978, 0.0, 0.0],
        classlabels_int64s=[0, 1, 2], post_transform="NONE")
    zipmap = helper.make_node("ZipMap", ["scores"], ["probabilities"], domain="ai.onnx.ml",
                              classlabels_int64s=[0, 1, 2])
    return make("iris_tree", [tree, zipmap],
                [tensor("X", F32, [None, 4])],
                [tensor("label", I64, [None]), sequence_of_maps("probabilities", I64)],
                doc=("Decision tree on Sepal.Length, Sepal.Width, Petal.Length, Petal.Width: label 0, 1, 2 "
                     "(setosa, versicolor, virginica) and the probability of each class."),
                ml=True)


# ---- Classifiers as converters export them, with and without ZipMap ----
# Each gives a label and class probabilities; "<name>" ends in a ZipMap of class -> probability
# and "<name>_nozipmap" gives the probability tensor itself. Labels are out of key order, so that
# a matrix built from the tensor must put its columns in the order the maps' keys come.

def classifier_outputs(name, label_elem, labels, node, scores, zipmap, feature_count, batch=None):
    kind = "classlabels_strings" if label_elem == STR else "classlabels_int64s"
    nodes = [node]
    if zipmap:
        nodes.append(helper.make_node("ZipMap", [scores], ["probabilities"], name="zipmap",
                                      domain="ai.onnx.ml", **{kind: labels}))
        probabilities = sequence_of_maps("probabilities", label_elem)
    else:
        nodes.append(helper.make_node("Identity", [scores], ["probabilities"]))
        probabilities = tensor("probabilities", F32, [batch, len(labels)])
    return make(name + ("" if zipmap else "_nozipmap"), nodes,
                [tensor("X", F32, [batch, feature_count])],
                [tensor("label", label_elem, [batch]), probabilities], ml=True)


def linear_classifier(name, label_elem, labels, zipmap, batch=None):
    # Softmax of X %*% t(coefficients) + intercepts, one row of coefficients per label.
    kind = "classlabels_strings" if label_elem == STR else "classlabels_ints"
    count = len(labels)
    coefficients = [((i + 1) * (j - 1.5)) / 2.0 for i in range(count) for j in range(4)]
    intercepts = [0.25 * i for i in range(count)]
    node = helper.make_node("LinearClassifier", ["X"], ["label", "scores"], name="linear", domain="ai.onnx.ml",
                            coefficients=coefficients, intercepts=intercepts, post_transform="SOFTMAX",
                            multi_class=1, **{kind: labels})
    return classifier_outputs(name, label_elem, labels, node, "scores", zipmap, 4, batch)


def tree_classifier(name, label_elem, labels, zipmap):
    # One tree on the first two features: x1 <= 0: leaf A, else x2 <= 0: leaf B, else leaf C;
    # each leaf spreads its weight over the classes.
    kind = "classlabels_strings" if label_elem == STR else "classlabels_int64s"
    count = len(labels)
    leaves = [1, 3, 4]
    class_nodeids, class_ids, class_weights = [], [], []
    for leaf_index, leaf in enumerate(leaves):
        weights = [float((leaf_index + c) % count + 1) for c in range(count)]
        total = sum(weights)
        for c in range(count):
            class_nodeids.append(leaf)
            class_ids.append(c)
            class_weights.append(weights[c] / total)
    node = helper.make_node(
        "TreeEnsembleClassifier", ["X"], ["label", "scores"], name="tree", domain="ai.onnx.ml",
        nodes_treeids=[0] * 5, nodes_nodeids=[0, 1, 2, 3, 4], nodes_featureids=[0, 0, 1, 0, 0],
        nodes_values=[0.0, 0.0, 0.0, 0.0, 0.0],
        nodes_modes=["BRANCH_LEQ", "LEAF", "BRANCH_LEQ", "LEAF", "LEAF"],
        nodes_truenodeids=[1, 0, 3, 0, 0], nodes_falsenodeids=[2, 0, 4, 0, 0],
        class_treeids=[0] * len(class_ids), class_nodeids=class_nodeids, class_ids=class_ids,
        class_weights=class_weights, post_transform="NONE", **{kind: labels})
    return classifier_outputs(name, label_elem, labels, node, "scores", zipmap, 2)


CLASSIFIERS = {
    # name: (maker, label element type, labels)
    "linear_int_classifier": (linear_classifier, I64, [30, 10, 20]),
    "linear_binary_classifier": (linear_classifier, STR, ["yes", "no"]),
    "tree_text_classifier": (tree_classifier, STR, ["virginica", "setosa", "Versicolor", "\u00e9t\u00e9"]),
    "tree_binary_classifier": (tree_classifier, I64, [1, 0]),
}


def zipmap_feeds_node():
    # The ZipMap's output is a graph output and also read by another node: it must stay.
    zipmap = helper.make_node("ZipMap", ["x"], ["probs"], domain="ai.onnx.ml", classlabels_int64s=[1, 2])
    length = helper.make_node("SequenceLength", ["probs"], ["count"])
    return make("zipmap_feeds_node", [zipmap, length], [tensor("x", F32, [None, 2])],
                [sequence_of_maps("probs", I64), tensor("count", I64, [])], ml=True)


def zipmap_not_output():
    # The ZipMap's output is no graph output: only the label is.
    tree = linear_classifier("unused", I64, [1, 2], True).graph.node[0]
    zipmap = helper.make_node("ZipMap", ["scores"], ["probabilities"], domain="ai.onnx.ml", classlabels_int64s=[1, 2])
    return make("zipmap_not_output", [tree, zipmap], [tensor("X", F32, [None, 4])], [tensor("label", I64, [None])],
                ml=True)


TOKEN_VOCABULARY = 16


def token_embedding():
    # A text encoder's interface: Int64 ids and mask [batch, sequence]. Token v has the embedding
    # (v, v %% 3); the output is the mean over the tokens the mask keeps, and their number.
    table = np.array([[v, v % 3] for v in range(TOKEN_VOCABULARY)], dtype=np.float32)
    axis1 = numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")
    axis2 = numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")
    return make("token_embedding",
                [helper.make_node("Gather", ["table", "input_ids"], ["vectors"]),
                 helper.make_node("Cast", ["attention_mask"], ["keep"], to=F32),
                 helper.make_node("Unsqueeze", ["keep", "axis2"], ["keep3"]),
                 helper.make_node("Mul", ["vectors", "keep3"], ["kept"]),
                 helper.make_node("ReduceSum", ["kept", "axis1"], ["total"], keepdims=0),
                 helper.make_node("ReduceSum", ["keep", "axis1"], ["count"], keepdims=1),
                 helper.make_node("Div", ["total", "count"], ["embedding"]),
                 helper.make_node("ReduceSum", ["attention_mask", "axis1"], ["tokens"], keepdims=0)],
                [tensor("input_ids", I64, ["batch", "sequence"]), tensor("attention_mask", I64, ["batch", "sequence"])],
                [tensor("embedding", F32, ["batch", 2]), tensor("tokens", I64, ["batch"])],
                doc=("Mean of the embeddings (v, v %% 3) of token ids v = 0..15 where attention_mask is 1; "
                     "tokens: how many there are."),
                initializers=[numpy_helper.from_array(table, "table"), axis1, axis2])


def streaming_state():
    # A streaming model's interface (voice activity detection): a chunk of audio, a state fed
    # back from the previous call, and a rank-0 Int64 sample rate.
    # state_out = state / 2 + mean(audio) * sr / 16000; probability = sum(state_out).
    half = numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half")
    rate = numpy_helper.from_array(np.array(16000.0, dtype=np.float32), "rate")
    shape = numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "one_by_one")
    return make("streaming_state",
                [helper.make_node("ReduceMean", ["audio"], ["level"], keepdims=0),
                 helper.make_node("Cast", ["sr"], ["sr_float"], to=F32),
                 helper.make_node("Div", ["sr_float", "rate"], ["scale"]),
                 helper.make_node("Mul", ["level", "scale"], ["step"]),
                 helper.make_node("Mul", ["state", "half"], ["decayed"]),
                 helper.make_node("Add", ["decayed", "step"], ["state_out"]),
                 helper.make_node("ReduceSum", ["state_out"], ["sum"], keepdims=0),
                 helper.make_node("Reshape", ["sum", "one_by_one"], ["probability"])],
                [tensor("audio", F32, [1, "samples"]), tensor("state", F32, [2, 1, 4]), tensor("sr", I64, [])],
                [tensor("probability", F32, [1, 1]), tensor("state_out", F32, [2, 1, 4])],
                initializers=[half, rate, shape])


def affine_f64(rng):
    # The Float64 case of the benchmark: y = x %*% W + b in doubles, 64 -> 10.
    w = numpy_helper.from_array(rng.standard_normal((64, 10)) * 0.1, "W")
    b = numpy_helper.from_array(rng.standard_normal(10) * 0.1, "b")
    return make("affine_f64",
                [helper.make_node("MatMul", ["x", "W"], ["xW"]),
                 helper.make_node("Add", ["xW", "b"], ["y"])],
                [tensor("x", F64, ["batch", 64])], [tensor("y", F64, ["batch", 10])],
                doc="Benchmark: y = x %*% W + b in Float64, random weights.", initializers=[w, b])


def sequence_input():
    return make("sequence_input",
                [helper.make_node("ConcatFromSequence", ["parts"], ["joined"], axis=0)],
                [helper.make_tensor_sequence_value_info("parts", F32, ["n"])], [tensor("joined", F32, ["m"])])


def dict_vectorizer(graph_name, key_type, value_type, **vocabulary):
    # DictVectorizer, as converters write a dictionary of features: a map from names (or
    # integer codes) to numbers, one column per word of the vocabulary.
    map_type = onnx.TypeProto()
    map_type.map_type.key_type = key_type
    map_type.map_type.value_type.CopyFrom(helper.make_tensor_type_proto(value_type, None))
    width = len(next(iter(vocabulary.values())))
    return make(graph_name,
                [helper.make_node("DictVectorizer", ["features"], ["vector"], domain="ai.onnx.ml", **vocabulary)],
                [helper.make_value_info("features", map_type)], [tensor("vector", value_type, [1, width])], ml=True)


def map_input():
    return dict_vectorizer("map_input", STR, F32, string_vocabulary=["a", "b"])


def sequence_length():
    # How many tensors a sequence holds, and its tensors joined end to end.
    return make("sequence_length",
                [helper.make_node("SequenceLength", ["parts"], ["count"]),
                 helper.make_node("ConcatFromSequence", ["parts"], ["joined"], axis=0)],
                [helper.make_tensor_sequence_value_info("parts", F32, ["n", 2])],
                [tensor("count", I64, []), tensor("joined", F32, ["m", 2])],
                doc="count = length(parts); joined = do.call(rbind, parts).")


def sequence_at():
    # One tensor of a sequence, picked by a (0-based, possibly negative) position.
    return make("sequence_at",
                [helper.make_node("SequenceAt", ["parts", "position"], ["part"])],
                [helper.make_tensor_sequence_value_info("parts", TensorProto.INT32, ["length"]),
                 tensor("position", I64, [])],
                [tensor("part", TensorProto.INT32, ["length"])],
                doc="part = parts[[position + 1]] (position counts from 0; -1 is the last).")


def int_map_input():
    # Int64 keys with Float64 values, as pipelines of integer-coded features write them.
    return dict_vectorizer("int_map_input", I64, F64, int64_vocabulary=[7, 3, 11])


def scaled():
    # y = x * scale + offset, where scale and offset are initializers that are inputs too: the
    # runtime lets a run give other values for them.
    scale = numpy_helper.from_array(np.array(2.0, dtype=np.float32), "scale")
    offset = numpy_helper.from_array(np.array([0.0, 1.0, 2.0], dtype=np.float32), "offset")
    return make("scaled",
                [helper.make_node("Mul", ["x", "scale"], ["scaled"]),
                 helper.make_node("Add", ["scaled", "offset"], ["y"])],
                [tensor("x", F32, ["batch", 3]), tensor("scale", F32, []), tensor("offset", F32, [3])],
                [tensor("y", F32, ["batch", 3])],
                doc="y = x * scale + offset; scale (2) and offset (0, 1, 2) may be overridden.",
                initializers=[scale, offset])


def versioned():
    # The facts the runtime does not tell: another IR version, three operator sets (one of a
    # domain of no operators) and a producer version.
    model = helper.make_model(
        helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "versioned",
                          [tensor("x", F32, [2])], [tensor("y", F32, [2])]),
        opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("ai.onnx.ml", 2),
                       helper.make_opsetid("org.mivela.none", 1)],
        ir_version=7, producer_name="mivela make-fixtures")
    model.producer_version = "1.2.3"
    return model


def sequence_of_maps_input():
    # An input of a kind mivela does not send (a sequence of maps), beside one it does; the
    # graph does not use it, which the runtime allows.
    records = onnx.TypeProto()
    records.sequence_type.elem_type.map_type.key_type = STR
    records.sequence_type.elem_type.map_type.value_type.CopyFrom(helper.make_tensor_type_proto(F32, None))
    return make("sequence_of_maps_input",
                [helper.make_node("Identity", ["x"], ["y"])],
                [helper.make_value_info("records", records), tensor("x", F32, [2])], [tensor("y", F32, [2])])


def fixed_batch_3():
    weights = numpy_helper.from_array(np.array([1.0, 10.0], dtype=np.float32), "weights")
    return make("fixed_batch_3",
                [helper.make_node("MatMul", ["x", "weights"], ["y"])],
                [tensor("x", F32, [3, 2])], [tensor("y", F32, [3])],
                doc="A batch of exactly 3 rows: y = x %*% c(1, 10).", initializers=[weights])


def tabular_columns():
    # One input per column, as converters of tabular pipelines make them.
    # score = sepal_length + 10 * sepal_width + 100 * code(species), setosa 1, versicolor 2, virginica 3.
    ten = numpy_helper.from_array(np.array(10.0, dtype=np.float64), "ten")
    hundred = numpy_helper.from_array(np.array(100.0, dtype=np.float64), "hundred")
    encode = helper.make_node("LabelEncoder", ["species"], ["code"], name="encode", domain="ai.onnx.ml",
                              keys_strings=["setosa", "versicolor", "virginica"],
                              values_floats=[1.0, 2.0, 3.0], default_float=0.0)
    return make("tabular_columns",
                [encode,
                 helper.make_node("Cast", ["code"], ["code64"], to=F64),
                 helper.make_node("Cast", ["sepal_length"], ["length64"], to=F64),
                 helper.make_node("Mul", ["sepal_width", "ten"], ["width10"]),
                 helper.make_node("Mul", ["code64", "hundred"], ["code100"]),
                 helper.make_node("Add", ["length64", "width10"], ["partial"]),
                 helper.make_node("Add", ["partial", "code100"], ["score"])],
                [tensor("sepal_length", F32, [None, 1]), tensor("sepal_width", F64, [None, 1]),
                 tensor("species", STR, [None, 1])],
                [tensor("score", F64, [None, 1])],
                initializers=[ten, hundred], ml=True)


# Chunked scoring: which outputs and inputs have the batch as their first dimension.

def column_sum():
    axes = numpy_helper.from_array(np.array([0], dtype=np.int64), "axes")
    return make("column_sum",
                [helper.make_node("Identity", ["x"], ["y"]),
                 helper.make_node("ReduceSum", ["x", "axes"], ["total"], keepdims=0)],
                [tensor("x", F32, ["batch", 3])],
                [tensor("y", F32, ["batch", 3]), tensor("total", F32, [3])],
                doc="y = x; total = colSums(x), which no chunk of rows can give.", initializers=[axes])


def bias_input():
    return make("bias_input",
                [helper.make_node("Add", ["x", "bias"], ["y"])],
                [tensor("x", F32, ["batch", 3]), tensor("bias", F32, [3])],
                [tensor("y", F32, ["batch", 3])],
                doc="y = x + bias, bias added to every row.")


def shift_by(amount):
    # Two models of the same interface and the same size in bytes, told apart by their answers.
    shift = numpy_helper.from_array(np.full(3, amount, dtype=np.float32), "shift")
    return make("shift_by_%d" % amount,
                [helper.make_node("Add", ["x", "shift"], ["y"])],
                [tensor("x", F32, ["batch", 3])], [tensor("y", F32, ["batch", 3])],
                initializers=[shift])


def row_outputs():
    # Outputs as converters leave them: label [?] is one per row; t and centered, declared
    # [?, ?], are not (the first two rows of centered depend on the others); gram [batch, batch]
    # has the rows as columns too. Reshapes that keep the shape (to [-1], [0, -1], [-1, 0]) hide
    # from the runtime's shape inference what it would otherwise work out.
    flat = numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat")
    keep_rows = numpy_helper.from_array(np.array([0, -1], dtype=np.int64), "keep_rows")
    keep_columns = numpy_helper.from_array(np.array([-1, 0], dtype=np.int64), "keep_columns")
    return make("row_outputs",
                [helper.make_node("ArgMax", ["x"], ["argmax"], axis=1, keepdims=0),
                 helper.make_node("Reshape", ["argmax", "flat"], ["label"]),
                 helper.make_node("Transpose", ["x"], ["xt"]),
                 helper.make_node("Reshape", ["xt", "keep_rows"], ["t"]),
                 helper.make_node("MatMul", ["x", "xt"], ["gram"]),
                 helper.make_node("ReduceMean", ["x"], ["means"], axes=[0], keepdims=1),
                 helper.make_node("Sub", ["x", "means"], ["deviations"]),
                 helper.make_node("Reshape", ["deviations", "keep_columns"], ["centered"])],
                [tensor("x", F32, ["batch", None])],
                [tensor("label", I64, [None]), tensor("t", F32, [None, None]),
                 tensor("gram", F32, ["batch", "batch"]), tensor("centered", F32, [None, None])],
                doc="label = max.col(x) - 1 (first maximum); t = t(x); gram = x %*% t(x); "
                    "centered = x minus its column means.",
                initializers=[flat, keep_rows, keep_columns])


def fixed_batch_centered():
    weights = numpy_helper.from_array(np.array([1.0, 10.0], dtype=np.float32), "weights")
    return make("fixed_batch_centered",
                [helper.make_node("MatMul", ["x", "weights"], ["y"]),
                 helper.make_node("ReduceMean", ["x"], ["means"], axes=[0], keepdims=1),
                 helper.make_node("Sub", ["x", "means"], ["centered"]),
                 helper.make_node("Transpose", ["x"], ["t"])],
                [tensor("x", F32, [3, 2])],
                [tensor("y", F32, [3]), tensor("centered", F32, [3, 2]), tensor("t", F32, [2, 3])],
                doc="A batch of exactly 3 rows: y = x %*% c(1, 10); centered = x minus its column means; t = t(x).",
                initializers=[weights])


def long_loop(per_row=False):
    # A run as long as asked for, made of short steps: a Loop whose trip count is `steps` (a
    # float, so that run() can send it too) multiplies a 256 x 256 state by a 256 x 256 matrix
    # and takes tanh, step after step, so that the runtime can stop it between steps. Both
    # matrices are tiled from 16 x 16 blocks (cos(0.37 i) / 16 and sin(0.11 i), i = 0..255 by
    # row), which keeps the file small; y is the mean of the final state.
    i = np.arange(256, dtype=np.float64).reshape(16, 16)
    inits = [numpy_helper.from_array((np.cos(0.37 * i) / 16).astype(np.float32), "w_block"),
             numpy_helper.from_array(np.sin(0.11 * i).astype(np.float32), "start_block"),
             numpy_helper.from_array(np.array([16, 16], dtype=np.int64), "tiles"),
             numpy_helper.from_array(np.array([], dtype=np.int64), "scalar")]
    body = helper.make_graph(
        [helper.make_node("MatMul", ["state_in", "w"], ["product"]),
         helper.make_node("Tanh", ["product"], ["state_out"]),
         helper.make_node("Identity", ["going_on"], ["go_on"])],
        "step",
        [tensor("iteration", I64, []), tensor("going_on", BOOL, []), tensor("state_in", F32, [256, 256])],
        [tensor("go_on", BOOL, []), tensor("state_out", F32, [256, 256])])
    nodes = [helper.make_node("Cast", ["steps"], ["steps64"], to=I64),
             helper.make_node("Reshape", ["steps64", "scalar"], ["trip_count"]),
             helper.make_node("Tile", ["w_block", "tiles"], ["w"]),
             helper.make_node("Tile", ["start_block", "tiles"], ["start"]),
             helper.make_node("Loop", ["trip_count", "", "start"], ["final"], body=body),
             helper.make_node("ReduceMean", ["final"], ["y"], keepdims=0)]
    if not per_row:
        return make("long_loop", nodes, [tensor("steps", F32, [1])], [tensor("y", F32, [])],
                    doc="A run of `steps` steps: state <- tanh(state %*% W), 256 x 256; y = mean(state).",
                    initializers=inits)
    # The same with y as the one row of a fixed batch of 1, so that rows are scored one run each.
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "one"))
    nodes[-1].output[0] = "mean"
    nodes.append(helper.make_node("Reshape", ["mean", "one"], ["y"]))
    return make("long_loop_rows", nodes, [tensor("steps", F32, [1])], [tensor("y", F32, [1])],
                doc="One run of `steps` steps per row: y[i] = mean(state) after steps[i] steps.",
                initializers=inits)


def no_shape():
    # A tensor declared without any shape beside one declared as rank 0: not the same thing.
    # The checker wants every tensor of the main graph shaped and the runtime does not, so the
    # model is checked with x and y of shape [n], then saved without those shapes.
    return make("no_shape",
                [helper.make_node("Mul", ["x", "scale"], ["y"])],
                [tensor("x", F32, ["n"]), tensor("scale", F32, [])], [tensor("y", F32, ["n"])])


def without_shapes(model, names):
    for value in list(model.graph.input) + list(model.graph.output):
        if value.name in names and value.type.HasField("sequence_type"):
            value.type.sequence_type.elem_type.tensor_type.ClearField("shape")
        elif value.name in names:
            value.type.tensor_type.ClearField("shape")
    return model


def external_weights():
    # y = x * w + b, w and b in ext.bin beside the model.
    w = numpy_helper.from_array(np.array([1.0, 2.0, 3.0], dtype=np.float32), "w")
    b = numpy_helper.from_array(np.array([0.5, -0.5, 0.25], dtype=np.float32), "b")
    model = make("external_weights",
                 [helper.make_node("Mul", ["x", "w"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["y"])],
                 [tensor("x", F32, ["batch", 3])], [tensor("y", F32, ["batch", 3])],
                 initializers=[w, b])
    return model, lambda m: list(m.graph.initializer)


def external_constant():
    # y = x + c, c the value of a Constant node, in constant.bin.
    c = numpy_helper.from_array(np.array([10.0, 20.0], dtype=np.float32), "c_value")
    model = make("external_constant",
                 [helper.make_node("Constant", [], ["c"], value=c), helper.make_node("Add", ["x", "c"], ["y"])],
                 [tensor("x", F32, [2])], [tensor("y", F32, [2])])
    return model, lambda m: [m.graph.node[0].attribute[0].t]


def external_in_branches():
    # y = if (flag) x + then_w else x - else_c: then_w an initializer of the then branch and
    # else_c a Constant of the else branch, both in branches.bin.
    then_w = numpy_helper.from_array(np.array([1.0, 1.0], dtype=np.float32), "then_w")
    else_c = numpy_helper.from_array(np.array([2.0, 2.0], dtype=np.float32), "else_c_value")
    then_branch = helper.make_graph(
        [helper.make_node("Add", ["x", "then_w"], ["then_y"])], "then_branch", [],
        [tensor("then_y", F32, [2])], initializer=[then_w])
    else_branch = helper.make_graph(
        [helper.make_node("Constant", [], ["else_c"], value=else_c),
         helper.make_node("Sub", ["x", "else_c"], ["else_y"])], "else_branch", [],
        [tensor("else_y", F32, [2])])
    model = make("external_in_branches",
                 [helper.make_node("If", ["flag"], ["y"], then_branch=then_branch, else_branch=else_branch)],
                 [tensor("x", F32, [2]), tensor("flag", BOOL, [])], [tensor("y", F32, [2])])

    def tensors(m):
        branches = {a.name: a.g for a in m.graph.node[0].attribute}
        return [branches["then_branch"].initializer[0], branches["else_branch"].node[0].attribute[0].t]
    return model, tensors


def external_outside():
    # Its data file is named "../outside.bin": outside the model's folder.
    w = numpy_helper.from_array(np.array([4.0, 5.0], dtype=np.float32), "w")
    model = make("external_outside",
                 [helper.make_node("Add", ["x", "w"], ["y"])],
                 [tensor("x", F32, [2])], [tensor("y", F32, [2])], initializers=[w])
    return model, lambda m: list(m.graph.initializer)


def shape_of_undeclared():
    # `dims` tells the rank of the tensor x arrived as: x declares no shape (saved unshaped).
    return make("shape_of_undeclared",
                [helper.make_node("Shape", ["x"], ["dims"])],
                [tensor("x", F32, ["n"])], [tensor("dims", I64, [None])])


def string_with_nul():
    # A text output holding a NUL byte, which R's strings cannot: x passes through, and `texts`
    # is a constant whose second text is "a", NUL, "b".
    texts = helper.make_tensor("texts_value", STR, [2], [b"ok", b"a\x00b"])
    return make("string_with_nul",
                [helper.make_node("Identity", ["x"], ["y"]),
                 helper.make_node("Constant", [], ["texts"], value=texts)],
                [tensor("x", F32, ["n"])], [tensor("y", F32, ["n"]), tensor("texts", STR, [2])])


def check(model, infer=True):
    if not infer:
        onnx.checker.check_model(model)
        return
    onnx.checker.check_model(model, full_check=True)
    # Strict inference catches declared output types that disagree with the graph.
    onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True)


def save(model, path, infer=True, unshaped=()):
    check(model, infer)
    data = without_shapes(model, unshaped).SerializeToString()
    if len(data) >= 100 * 1024:
        sys.exit("%s is %d bytes; keep fixtures small" % (path, len(data)))
    with open(path, "wb") as f:
        f.write(data)
    print("%-46s %6d bytes" % (os.path.relpath(path, ROOT), len(data)))


def save_external(made, folder, name, location):
    # Checked whole, then each chosen tensor's bytes appended to the data file and replaced by
    # a reference (offset, length), as onnx.save(..., save_as_external_data=True) does with
    # size_threshold=0, but for tensors at any depth and in a fixed order.
    model, tensors = made
    check(model)
    data_path = os.path.normpath(os.path.join(folder, location))
    data = b""
    for t in tensors(model):
        raw = t.raw_data
        external_data_helper.set_external_data(t, location, offset=len(data), length=len(raw))
        t.ClearField("raw_data")
        data += raw
    with open(data_path, "wb") as f:
        f.write(data)
    path = os.path.join(folder, name + ".onnx")
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
    # Reads the data back through the references; onnx itself will not follow "../", which is
    # what that model is for.
    if not location.startswith(".."):
        onnx.checker.check_model(onnx.load(path))
    for p in (path, data_path):
        print("%-46s %6d bytes" % (os.path.relpath(p, ROOT), os.path.getsize(p)))


def main():
    os.makedirs(FIXTURES, exist_ok=True)
    os.makedirs(EXTDATA, exist_ok=True)
    rng = np.random.default_rng(SEED)

    models = {
        "identity": identity(),
        "add_mul": add_mul(),
        "no_inputs": no_inputs(),
        "rank0": rank0(),
        "fixed_1x3": fixed_1x3(),
        "int64_input": int64_input(),
        "int64_output": int64_output(),
        "double_output": double_output(),
        "string_input": string_input(),
        "accented_text": accented_text(),
        "mixed_inputs": mixed_inputs(),
        "sequence_output": sequence_output(),
        "map_output": map_output(),
        "optional_output": optional_output(),
        "empty_optional": empty_optional(),
        "escaped_dims": escaped_dims(),
        "many_types": many_types(),
        "mlp": mlp(rng),
        "relu": relu(),
        "square_3x3": square_3x3(),
        "nchw_conv": nchw_conv(),
        "transpose_sym": transpose_sym(),
        "rows_of_3": rows_of_3(),
        "dynamic_reshape": dynamic_reshape(),
        "string_column": string_column(),
        "wide_mlp": wide_mlp(),
        "typed_identity": typed_identity(),
        "typed_compute": typed_compute(),
        "streaming_state": streaming_state(),
        "fixed_batch_3": fixed_batch_3(),
        "tabular_columns": tabular_columns(),
        "sequence_input": sequence_input(),
        "affine_f64": affine_f64(rng),
        "map_input": map_input(),
        "described": described(),
        "conv_net": conv_net(rng),
        "column_sum": column_sum(),
        "bias_input": bias_input(),
        "shift_by_1": shift_by(1),
        "shift_by_2": shift_by(2),
        "long_loop": long_loop(),
        "long_loop_rows": long_loop(per_row=True),
        "string_with_nul": string_with_nul(),
        "row_outputs": row_outputs(),
        "fixed_batch_centered": fixed_batch_centered(),
        "sequence_length": sequence_length(),
        "sequence_at": sequence_at(),
        "int_map_input": int_map_input(),
        "versioned": versioned(),
        "sequence_of_maps_input": sequence_of_maps_input(),
    }
    # onnx 1.12's shape inference cannot handle map types at all ("type case
    # unsupported"), so ZipMap models only get the structural check.
    no_inference = {"map_output", "map_input", "int_map_input", "sequence_of_maps_input"}
    # Tensors of a sequence may differ in shape, and then a model declares none for them.
    unshaped = {"sequence_at": {"parts", "part"}}
    for name, model in models.items():
        save(model, os.path.join(FIXTURES, name + ".onnx"), infer=name not in no_inference,
             unshaped=unshaped.get(name, ()))
    save(no_shape(), os.path.join(FIXTURES, "no_shape.onnx"), unshaped={"x", "y"})
    save(shape_of_undeclared(), os.path.join(FIXTURES, "shape_of_undeclared.onnx"), unshaped={"x"})
    for name, (maker, label_elem, labels) in CLASSIFIERS.items():
        for zipmap in (True, False):
            model = maker(name, label_elem, labels, zipmap)
            save(model, os.path.join(FIXTURES, model.graph.name + ".onnx"), infer=not zipmap)
    # Exported with a fixed batch of 3 rows.
    save(linear_classifier("fixed_batch_classifier", I64, [30, 10, 20], True, batch=3),
         os.path.join(FIXTURES, "fixed_batch_classifier.onnx"), infer=False)
    save(zipmap_feeds_node(), os.path.join(FIXTURES, "zipmap_feeds_node.onnx"), infer=False)
    save(zipmap_not_output(), os.path.join(FIXTURES, "zipmap_not_output.onnx"), infer=False)
    save(linear(), os.path.join(EXTDATA, "linear.onnx"))
    save(iris_logreg(), os.path.join(EXTDATA, "iris_logreg.onnx"))
    save(iris_tree(), os.path.join(EXTDATA, "iris_tree.onnx"), infer=False)
    save(token_embedding(), os.path.join(EXTDATA, "token_embedding.onnx"))
    save(scaled(), os.path.join(EXTDATA, "scaled.onnx"))

    external = os.path.join(FIXTURES, "external")
    os.makedirs(external, exist_ok=True)
    save_external(external_weights(), external, "ext", "ext.bin")
    save_external(external_constant(), external, "constant", "constant.bin")
    save_external(external_in_branches(), external, "branches", "branches.bin")
    save_external(external_outside(), external, "outside", "../outside.bin")

    # Plain text, so loading it must fail with a parse error.
    path = os.path.join(FIXTURES, "not_a_model.onnx")
    with open(path, "wb") as f:
        f.write(b"this is not an ONNX model\n")
    print("%-46s %6d bytes" % (os.path.relpath(path, ROOT), os.path.getsize(path)))


if __name__ == "__main__":
    main()
