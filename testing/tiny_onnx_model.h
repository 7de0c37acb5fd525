#pragma once

// A small ONNX model built with ONNX's own classes, with the operators of U-2-Netp and the
// chains of Shape, Gather, Unsqueeze, Slice, Cast and Concat that size its Resize: for the
// ONNX reader's tests and the fuzzer's seed corpus.
//
// input [1, 3, 6, 8] -> Conv 3 x 3 dilation 2 + Relu = a [4, 6, 8] -> MaxPool 2 x 2 stride 2
// ceil_mode 1 [4, 3, 4] -> Conv 3 x 3 + Relu = b -> Resize linear pytorch_half_pixel to the
// size of a, worked out from the shapes -> + a = s -> Concat(s, a) [8, 6, 8] -> Conv 1 x 1
// -> Sigmoid = output "out" [1, 1, 6, 8]; a second output, "unused", Sigmoid(b).

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::tiny_onnx {

constexpr int kHeight = 6, kWidth = 8;

// Small values of a few levels, as the weights and inputs are made of.
float value_at(int i, int scale);

// The weights: A 3 -> 4 (3 x 3, dilation 2), B 4 -> 4 (3 x 3), C 8 -> 1 (1 x 1), each [O, I,
// kh, kw], and their biases.
extern const std::vector<float> kWeightsA, kBiasA, kWeightsB, kBiasB, kWeightsC, kBiasC;

onnx::ModelProto small_model();
std::vector<std::uint8_t> bytes_of(const onnx::ModelProto& model);

// Builders of the model's pieces, for variants of it.
onnx::TensorProto floats(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& data);
onnx::TensorProto int64s(const std::vector<std::int64_t>& dims,
                         const std::vector<std::int64_t>& data);
std::vector<float> values(std::size_t count, int scale, int seed);
onnx::NodeProto* node(onnx::GraphProto& g, const std::string& op,
                      const std::vector<std::string>& in, const std::string& out);
void ints(onnx::NodeProto* n, const std::string& name, const std::vector<std::int64_t>& v);
void integer(onnx::NodeProto* n, const std::string& name, std::int64_t v);
void text(onnx::NodeProto* n, const std::string& name, const std::string& v);
onnx::NodeProto* constant(onnx::GraphProto& g, const std::string& out, onnx::TensorProto t);

}  // namespace testing_support::tiny_onnx
