// The runtime: one XNNPACK runtime and its buffers over a shared, read-only model graph.

#include "platform/segmentation/network.h"

#include <xnnpack.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/handles.h"
#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/xnnpack_graph.h"

namespace platform::segmentation {
namespace {

using Runtime = Owned<xnn_runtime, &xnn_delete_runtime>;
using Subgraph = Owned<xnn_subgraph, &xnn_delete_subgraph>;

// A float buffer with the slack that XNNPACK may read past the end of its tensors.
std::vector<float> padded_buffer(std::size_t count) {
  return std::vector<float>(count + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
}

std::string status_text(xnn_status status) {
  return status == xnn_status_out_of_memory ? "out of memory"
                                            : "status " + std::to_string(static_cast<int>(status));
}

const Failure kOutOfMemory{"segmentation: not enough memory for the network"};

}  // namespace

struct Network::Impl {
  // The static values of the runtime point into the graph's constants.
  std::shared_ptr<const ModelGraph> graph;
  bool has_logits = false;
  std::vector<float> input;
  std::vector<float> output;
  std::vector<float> logits;
  Runtime runtime;

  // A runtime of `graph` with its own buffers.
  static Expected<std::unique_ptr<Network>> build(std::shared_ptr<const ModelGraph> graph);
};

Expected<std::unique_ptr<Network>> Network::Impl::build(std::shared_ptr<const ModelGraph> graph) {
  // Idempotent and safe from any thread.
  if (const xnn_status status = xnn_initialize(nullptr); status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot start (" + status_text(status) + ")"};
  }
  auto impl = std::make_unique<Impl>();
  impl->graph = std::move(graph);
  xnn_subgraph_t raw_subgraph = nullptr;
  if (const xnn_status status = xnn_create_subgraph(kExternalIds, 0, &raw_subgraph);
      status != xnn_status_success || !raw_subgraph) {
    return Failure{"segmentation model: XNNPACK cannot create a subgraph (" + status_text(status) +
                   ")"};
  }
  const Subgraph subgraph(raw_subgraph);
  auto has_logits = define_subgraph(*impl->graph, subgraph.get());
  if (!has_logits) return has_logits.failure();
  impl->has_logits = *has_logits;

  const std::size_t pixels = static_cast<std::size_t>(impl->graph->height) * impl->graph->width;
  impl->input = padded_buffer(pixels * 3);
  impl->output = padded_buffer(pixels);
  impl->logits = padded_buffer(impl->has_logits ? pixels : 0);

  // No thread pool: the network runs on the thread that calls run().
  xnn_runtime_t raw_runtime = nullptr;
  xnn_status status = xnn_create_runtime_v2(subgraph.get(), nullptr, 0, &raw_runtime);
  // When an allocation fails after one of its operators was made, this XNNPACK reports
  // success and gives no runtime.
  if (status == xnn_status_success && !raw_runtime) status = xnn_status_out_of_memory;
  if (status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot build the runtime (" + status_text(status) +
                   ")"};
  }
  impl->runtime.reset(raw_runtime);
  std::vector<xnn_external_value> externals = {{kInputId, impl->input.data()},
                                               {kOutputId, impl->output.data()}};
  if (impl->has_logits) externals.push_back({kLogitsId, impl->logits.data()});
  status = xnn_setup_runtime(impl->runtime.get(), externals.size(), externals.data());
  if (status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot set up the runtime (" + status_text(status) +
                   ")"};
  }
  return std::make_unique<Network>(std::move(impl));
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

Expected<std::unique_ptr<Network>> Network::create() { return load(embedded_model()); }

Expected<std::unique_ptr<Network>> Network::load(std::span<const std::uint8_t> model) {
  try {
    auto graph = read_model(model);
    if (!graph) return graph.failure();
    return Impl::build(std::make_shared<const ModelGraph>(std::move(*graph)));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

Expected<std::unique_ptr<Network>> Network::another() const {
  try {
    return Impl::build(impl_->graph);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

int Network::height() const { return impl_->graph->height; }
int Network::width() const { return impl_->graph->width; }
float* Network::input() { return impl_->input.data(); }
const float* Network::output() const { return impl_->output.data(); }
const float* Network::logits() const { return impl_->has_logits ? impl_->logits.data() : nullptr; }

Expected<Done> Network::run() {
  if (const xnn_status status = xnn_invoke_runtime(impl_->runtime.get());
      status != xnn_status_success) {
    return Failure{"segmentation: XNNPACK inference failed (" + status_text(status) + ")"};
  }
  return Done{};
}

}  // namespace platform::segmentation
