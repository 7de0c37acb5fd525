#!/usr/bin/python3
"""A float reference of U-2-Netp, written from the ONNX operators' definitions with numpy
alone (channels first, float64 sums), checked against the engine's pass on one photo:

  build/release/bench/saliency_map PHOTO /tmp/in.f32 /tmp/out.f32
  bench/u2netp_reference.py model/u2netp/u2netp.onnx /tmp/in.f32 /tmp/out.f32

Prints the largest and the mean difference of the first output and its mask bytes."""
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def conv(x, w, b, dilations, pads, strides):
    _, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    dh, dw = dilations
    oh = (x.shape[2] - (dh * (kh - 1) + 1)) // strides[0] + 1
    ow = (x.shape[3] - (dw * (kw - 1) + 1)) // strides[1] + 1
    out = np.zeros((1, o, oh, ow))
    for i in range(kh):
        for j in range(kw):
            patch = x[0, :, i * dh:i * dh + strides[0] * oh:strides[0],
                      j * dw:j * dw + strides[1] * ow:strides[1]]
            out[0] += np.tensordot(w[:, :, i, j], patch, axes=([1], [0]))
    return out + (b.reshape(1, -1, 1, 1) if b is not None else 0)


def max_pool(x, k, s, ceil):
    h, w = x.shape[2:]
    oh = -(-(h - k[0]) // s[0]) + 1 if ceil else (h - k[0]) // s[0] + 1
    ow = -(-(w - k[1]) // s[1]) + 1 if ceil else (w - k[1]) // s[1] + 1
    padded = np.full(x.shape[:2] + ((oh - 1) * s[0] + k[0], (ow - 1) * s[1] + k[1]), -np.inf)
    padded[:, :, :h, :w] = x
    return np.max([padded[:, :, i:i + s[0] * oh:s[0], j:j + s[1] * ow:s[1]]
                   for i in range(k[0]) for j in range(k[1])], axis=0)


def resize_linear(x, oh, ow):
    def axis(n_in, n_out):
        scale = n_in / n_out
        src = (np.arange(n_out) + 0.5) * scale - 0.5 if n_out > 1 else np.zeros(1)
        src = np.clip(src, 0, n_in - 1)
        lo = np.floor(src).astype(int)
        hi = np.minimum(lo + 1, n_in - 1)
        return lo, hi, src - lo
    ylo, yhi, fy = axis(x.shape[2], oh)
    xlo, xhi, fx = axis(x.shape[3], ow)
    rows = x[:, :, ylo, :] * (1 - fy)[:, None] + x[:, :, yhi, :] * fy[:, None]
    return rows[:, :, :, xlo] * (1 - fx) + rows[:, :, :, xhi] * fx


def run(model, x):
    values = {t.name: numpy_helper.to_array(t).astype(np.float64)
              if t.data_type == 1 else numpy_helper.to_array(t) for t in model.graph.initializer}
    values[model.graph.input[0].name] = x
    for node in model.graph.node:
        a = {at.name: onnx.helper.get_attribute_value(at) for at in node.attribute}
        ins = [values[i] if i else None for i in node.input]
        op = node.op_type
        if op == 'Conv':
            y = conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get('dilations', [1, 1]),
                     a.get('pads', [0] * 4), a.get('strides', [1, 1]))
        elif op == 'Relu':
            y = np.maximum(ins[0], 0)
        elif op == 'Sigmoid':
            y = 1 / (1 + np.exp(-ins[0]))
        elif op == 'Add':
            y = ins[0] + ins[1]
        elif op == 'MaxPool':
            y = max_pool(ins[0], a['kernel_shape'], a['strides'], a.get('ceil_mode', 0))
        elif op == 'Resize':
            sizes = ins[3]
            y = resize_linear(ins[0], int(sizes[2]), int(sizes[3]))
        elif op == 'Concat':
            y = np.concatenate(ins, axis=a['axis'])
        elif op == 'Shape':
            y = np.array(ins[0].shape, dtype=np.int64)
        elif op == 'Gather':
            y = np.take(ins[0], ins[1], axis=a.get('axis', 0))
        elif op == 'Unsqueeze':
            y = np.expand_dims(ins[0], a['axes'])
        elif op == 'Slice':
            y = ins[0][int(ins[1][0]):int(ins[2][0])]
        elif op == 'Cast':
            y = ins[0].astype(np.int64)
        elif op == 'Constant':
            y = numpy_helper.to_array(a['value'])
        else:
            raise SystemExit('unsupported operator ' + op)
        values[node.output[0]] = y
    return values[model.graph.output[0].name]


def main():
    model = onnx.load(sys.argv[1])
    dims = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    h, w = dims[2], dims[3]
    x = np.fromfile(sys.argv[2], dtype=np.float32).reshape(1, h, w, 3).transpose(0, 3, 1, 2)
    engine = np.fromfile(sys.argv[3], dtype=np.float32).reshape(h, w)
    reference = run(model, x.astype(np.float64))[0, 0]
    diff = np.abs(reference - engine)
    grey = lambda m: np.round(np.clip(m, 0, 1) * 255)
    print(f'largest difference {diff.max():.3g}, mean {diff.mean():.3g}; mask bytes that differ: '
          f'{np.count_nonzero(grey(reference) != grey(engine))} of {h * w}, '
          f'by at most {np.abs(grey(reference) - grey(engine)).max():.0f}')


if __name__ == '__main__':
    main()
