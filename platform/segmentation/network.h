#pragma once

// A segmentation network: a TFLite or ONNX model read once into a graph that any
// number of networks share read-only, each with its own XNNPACK runtime and buffers, run
// on the calling thread on one float input at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/expected.h"

namespace platform::segmentation {

// Memory that cannot be had while a network is built is std::bad_alloc, which the
// segmenter (segmenter.h) turns into its failure.
class Network {
 public:
  // Builds the network from the embedded model.
  static Expected<std::unique_ptr<Network>> create();

  // Builds the network from the bytes of a TFLite model, which are not needed after the
  // call. The buffer is checked with the FlatBuffers verifier before anything is read,
  // and every operator, tensor type, option and shape is checked against what the engine
  // supports: anything else fails here with a description, never later.
  static Expected<std::unique_ptr<Network>> load(std::span<const std::uint8_t> model);

  // Builds the accurate level's second network, U-2-Netp, from the embedded ONNX model.
  static Expected<std::unique_ptr<Network>> create_saliency();

  // Builds the network from the bytes of an ONNX model (onnx_reader.h), which are not
  // needed after the call; checked as load() checks a TFLite model.
  static Expected<std::unique_ptr<Network>> load_onnx(std::span<const std::uint8_t> model);

  // One more network of the same model: it shares the model's graph and weights and owns
  // its own runtime and buffers. Safe to call from any thread, also while this network
  // runs; each network is used by one thread at a time.
  Expected<std::unique_ptr<Network>> clone_for_thread() const;

  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Input size of the model (256 x 256 for the embedded one).
  int height() const;
  int width() const;

  // The input buffer: height() x width() x 3 floats, row by row, RGB (in [0, 1] for the
  // selfie network; normalised by the caller for U-2-Netp).
  float* input();

  // Runs the network on the current content of input(), on the calling thread.
  Expected<Done> run();

  // After run(): height() x width() probabilities, row by row.
  const float* output() const;

  // After run(): the same map before the final sigmoid (the logits), or null when the
  // model's output is not a sigmoid.
  const float* logits() const;

  struct Impl;
  // Made only by create(), load() and clone_for_thread(), since no one else can make an Impl.
  explicit Network(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::segmentation
