"""Generates the test detection models: small, deterministic ONNX graphs that mark pure-red regions.

Every model takes "images" (batch x 3 x H x W, planes blue, green, red, values 0..1; the first dimension
is the symbolic "batch") and gives "output0". Per batch item, candidate 0 carries the box around all red
pixels (red above 0.5 over green and blue together) with score 1.0 for output class 4 when there are any,
and every other candidate scores 0.

  red_640.onnx      channel-first layout, 640 x 640, output batch x 28 x 8400, with a small convolution
                    stack whose (zero-weighted) result is added to the output so that a run costs about
                    what a small detection network costs
  red_64.onnx       channel-first layout, 64 x 64, output batch x 28 x 84
  red_e2e_64.onnx   end-to-end layout, 64 x 64, output batch x 10 x 6 (x1, y1, x2, y2, score, class)
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
RED_CLASS = 4


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="c"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), n))
        return n

    def const_i64(self, array, base="i"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.int64), n))
        return n

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out


def red_box(g, images, size):
    """Returns [batch, 1] tensors left, top, right, bottom (model pixels) and any (1.0 or 0.0)."""
    # red - green - blue over 0.5 marks red.
    w = g.const(np.array([-1.0, -1.0, 1.0]).reshape(1, 3, 1, 1))
    redness = g.op("Conv", [images, w])
    mask = g.op("Cast", [g.op("Greater", [redness, g.const(0.5)])], to=TensorProto.FLOAT)
    xs = g.const(np.arange(size, dtype=np.float32).reshape(1, 1, 1, size))
    ys = g.const(np.arange(size, dtype=np.float32).reshape(1, 1, size, 1))

    def reduce_max(t):
        return g.op("ReduceMax", [t], axes=[2, 3], keepdims=0)  # [batch, 1]

    any_red = reduce_max(mask)
    right = reduce_max(g.op("Mul", [mask, g.op("Add", [xs, g.const(1.0)])]))
    bottom = reduce_max(g.op("Mul", [mask, g.op("Add", [ys, g.const(1.0)])]))
    full = g.const(float(size))
    left = g.op("Sub", [full, reduce_max(g.op("Mul", [mask, g.op("Sub", [full, xs])]))])
    top = g.op("Sub", [full, reduce_max(g.op("Mul", [mask, g.op("Sub", [full, ys])]))])
    return left, top, right, bottom, any_red


def spread_to_first_candidate(g, values, stride_count):
    """[batch, V] -> [batch, V, S] with the values at candidate 0 and zeros elsewhere."""
    first = np.zeros((1, 1, stride_count), dtype=np.float32)
    first[0, 0, 0] = 1.0
    return g.op("Mul", [g.op("Unsqueeze", [values, g.const_i64([2])]), g.const(first)])


def backbone_features(g, images, value_count, rng):
    """A small strided convolution stack with one head per level, [batch, V, 8400] for a 640 input."""
    x = images
    channels = [3, 16, 32, 64, 128, 256]
    levels = []
    for i in range(5):
        cin, cout = channels[i], channels[i + 1]
        weight = g.const(rng.normal(0.0, 0.1, size=(cout, cin, 3, 3)))
        bias = g.const(np.zeros(cout))
        x = g.op("Relu", [g.op("Conv", [x, weight, bias], strides=[2, 2], pads=[1, 1, 1, 1])])
        if i >= 2:
            levels.append((x, cout))
    heads = []
    for feature, cin in levels:
        head_w = g.const(rng.normal(0.0, 0.1, size=(value_count, cin, 1, 1)))
        head = g.op("Conv", [feature, head_w])
        heads.append(g.op("Reshape", [head, g.const_i64([0, value_count, -1])]))
    return g.op("Concat", heads, axis=2)


def finish(g, size, out_shape, path):
    graph = helper.make_graph(
        g.nodes,
        "red_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, size, size])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, out_shape)],
        g.inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tessaly")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def channel_first_model(path, size, stride_count, with_backbone):
    g = Graph()
    value_count = 28
    left, top, right, bottom, any_red = red_box(g, "images", size)
    cx = g.op("Mul", [g.op("Add", [left, right]), g.const(0.5)])
    cy = g.op("Mul", [g.op("Add", [top, bottom]), g.const(0.5)])
    w = g.op("Sub", [right, left])
    h = g.op("Sub", [bottom, top])
    zeros = g.op("Mul", [any_red, g.const(0.0)])
    scores = [zeros] * (value_count - 4)
    scores[RED_CLASS] = any_red
    values = g.op("Concat", [cx, cy, w, h] + scores, axis=1)
    output = spread_to_first_candidate(g, values, stride_count)
    if with_backbone:
        rng = np.random.default_rng(640)
        features = backbone_features(g, "images", value_count, rng)
        output = g.op("Add", [output, g.op("Mul", [features, g.const(0.0)])])
    g.nodes.append(helper.make_node("Identity", [output], ["output0"]))
    finish(g, size, ["batch", value_count, stride_count], path)


def e2e_model(path, size, stride_count):
    g = Graph()
    left, top, right, bottom, any_red = red_box(g, "images", size)
    red_class = g.op("Add", [g.op("Mul", [any_red, g.const(0.0)]), g.const(float(RED_CLASS))])
    values = g.op("Concat", [left, top, right, bottom, any_red, red_class], axis=1)  # [batch, 6]
    first = np.zeros((1, stride_count, 1), dtype=np.float32)
    first[0, 0, 0] = 1.0
    output = g.op("Mul", [g.op("Unsqueeze", [values, g.const_i64([1])]), g.const(first)])
    g.nodes.append(helper.make_node("Identity", [output], ["output0"]))
    finish(g, size, ["batch", stride_count, 6], path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output_dir")
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    channel_first_model(os.path.join(args.output_dir, "red_640.onnx"), 640, 8400, True)
    channel_first_model(os.path.join(args.output_dir, "red_64.onnx"), 64, 84, False)
    e2e_model(os.path.join(args.output_dir, "red_e2e_64.onnx"), 64, 10)


if __name__ == "__main__":
    main()
