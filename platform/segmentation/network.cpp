// The runtime: one XNNPACK runtime and its buffers over a shared, read-only model graph.

#include "platform/segmentation/network.h"

#include <fcntl.h>
#include <unistd.h>
#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/handles.h"
#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/execution_plan.h"
#include "platform/segmentation/host_operators.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/onnx_reader.h"
#include "platform/segmentation/xnnpack_graph.h"
#include "platform/segmentation/xnnpack_memory.h"
#include "platform/system/huge_pages.h"
#include "platform/system/resources.h"

namespace platform::segmentation {
namespace {

using Runtime = Owned<xnn_runtime, &xnn_delete_runtime>;
using Subgraph = Owned<xnn_subgraph, &xnn_delete_subgraph>;

// Room to spare for what one runtime of these subgraphs allocates: its operators, their
// packed weights and their workspace.
constexpr std::size_t kRuntimeHeadroomBytes = std::size_t{8} << 20;

// XNNPACK, started once per process with the allocator that keeps its runtimes whole.
// cpuinfo, which it starts, writes a line of its own to standard error where its memory
// fails, before XNNPACK reports the failure that the command reports in its own words:
// standard error is set aside for it. The first network is made before any other thread
// runs, so nothing else writes meanwhile. Setting it aside takes two descriptors, and
// cpuinfo needs one of its own: where the limit leaves fewer, cpuinfo has its way.
xnn_status start_xnnpack() {
  static const xnn_status status = [] {
    const auto limit = platform::system::open_file_limit();
    const bool room = !limit || *limit >= platform::system::open_descriptor_count(*limit) + 3;
    const UniqueFd saved(room ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1);
    const UniqueFd null(room ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
    const bool set_aside = saved && null && ::dup2(null.get(), STDERR_FILENO) == STDERR_FILENO;
    const xnn_status started = xnn_initialize(xnnpack_allocator());
    if (set_aside) ::dup2(saved.get(), STDERR_FILENO);
    return started;
  }();
  return status;
}

// Only a lack of memory is spelled out; other codes appear as their number.
std::string status_text(xnn_status status) {
  return status == xnn_status_out_of_memory ? "out of memory"
                                            : "status " + std::to_string(static_cast<int>(status));
}

// What the networks of one model share: how the pass runs, and the runs of the operators
// that run on the host, made by the first network.
struct Program {
  ExecutionPlan plan;
  std::vector<HostRun> host;  // per unit; empty for an XNNPACK unit
};

// The most inputs an operator has, and a place for an addend: a concatenation's (checked
// when it is defined), or four, and a convolution's joined maps.
constexpr std::size_t kMostInputs =
    std::max<std::size_t>(kMostConcatenated, 4) + 1 + kMostConcatenated;

}  // namespace

struct Network::Impl {
  // The static values of the runtimes point into the graph's constants.
  std::shared_ptr<const ModelGraph> graph;
  std::shared_ptr<const Program> program;
  bool has_logits = false;
  // Every tensor of the pass that is not a constant, the input and output included.
  // On a cache line, and so every tensor (the plan aligns them to 16 floats): a vector
  // load of a whole line then reads one line, not two. In huge pages, since it is most of
  // what a worker holds, so that the process ends without freeing it 4 KiB at a time.
  platform::system::HugePageMemory arena;
  std::vector<Runtime> runtimes;  // per unit; empty for a host unit

  float* floats() const { return static_cast<float*>(arena.data()); }
  float* tensor(int index) {
    return floats() + program->plan.offsets[static_cast<std::size_t>(index)];
  }
  std::size_t pixel_stride(int index) const {
    return program->plan.pixel_strides[static_cast<std::size_t>(index)];
  }
  // A tensor an operator reads: a constant (dense), or a place in the arena; null for an
  // absent input or one that has neither (an integer operand the host does not read).
  InputMap read_or_null(int index) {
    if (index < 0) return {};
    const Tensor& t = graph->tensors[static_cast<std::size_t>(index)];
    if (!t.data.empty()) return {t.data.data(), t.shape.empty() ? 1 : t.shape.back()};
    const std::size_t offset = program->plan.offsets[static_cast<std::size_t>(index)];
    return offset == kNowhere ? InputMap{} : InputMap{floats() + offset, pixel_stride(index)};
  }

  // A runtime of `graph` with its own buffers, sharing `program` when one is given.
  static Expected<std::unique_ptr<Network>> build(std::shared_ptr<const ModelGraph> graph,
                                                  std::shared_ptr<const Program> program);
};

Expected<std::unique_ptr<Network>> Network::Impl::build(std::shared_ptr<const ModelGraph> graph,
                                                        std::shared_ptr<const Program> program) {
  if (const xnn_status status = start_xnnpack(); status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot start (" + status_text(status) + ")"};
  }
  const ModelGraph& g = *graph;
  auto new_program = std::make_shared<Program>();
  if (!program) new_program->plan = plan_execution(g);
  const ExecutionPlan& plan = program ? program->plan : new_program->plan;

  auto impl = std::make_unique<Impl>();
  impl->graph = std::move(graph);
  impl->arena = platform::system::HugePageMemory(plan.arena_floats * sizeof(float));
  impl->runtimes.resize(plan.units.size());
  std::vector<bool> written(g.tensors.size(), false);
  written[static_cast<std::size_t>(g.input)] = true;
  const auto external_ids = static_cast<std::uint32_t>(g.tensors.size());
  for (std::size_t u = 0; u < plan.units.size(); ++u) {
    const Unit& unit = plan.units[u];
    const std::span<const Operator> steps(plan.steps.data() + unit.first, unit.count);
    if (unit.host) {
      if (auto ok = define_steps(g, steps, written, nullptr); !ok) return ok.failure();
      continue;
    }
    // What XNNPACK cannot have from the C library while it builds the runtime comes from
    // here, so that it never meets a failed allocation it does not check; the subgraph,
    // which the build may grow, and a runtime that drew on it go before it.
    std::optional<RuntimeReserve> reserve;
    try {
      reserve.emplace(kRuntimeHeadroomBytes);
    } catch (const std::bad_alloc&) {
      return Failure{"segmentation model: XNNPACK cannot build the runtime (out of memory)"};
    }
    xnn_subgraph_t raw_subgraph = nullptr;
    if (const xnn_status status = xnn_create_subgraph(external_ids, 0, &raw_subgraph);
        status != xnn_status_success || !raw_subgraph) {
      return Failure{"segmentation model: XNNPACK cannot create a subgraph (" +
                     status_text(status) + ")"};
    }
    const Subgraph subgraph(raw_subgraph);
    auto externals = define_steps(g, steps, written, subgraph.get());
    if (!externals) return externals.failure();
    // No thread pool: the network runs on the thread that calls run().
    xnn_runtime_t raw_runtime = nullptr;
    xnn_status status = xnn_create_runtime_v2(subgraph.get(), nullptr, 0, &raw_runtime);
    Runtime runtime(raw_runtime);
    // When an allocation fails after one of its operators was made, this XNNPACK reports
    // success and gives no runtime.
    if (status == xnn_status_success && !runtime) status = xnn_status_out_of_memory;
    if (status == xnn_status_success && reserve->drawn_on()) status = xnn_status_out_of_memory;
    if (status != xnn_status_success) {
      return Failure{"segmentation model: XNNPACK cannot build the runtime (" +
                     status_text(status) + ")"};
    }
    std::vector<xnn_external_value> values;
    for (const int t : *externals) {
      values.push_back({static_cast<std::uint32_t>(t),
                        impl->floats() + plan.offsets[static_cast<std::size_t>(t)]});
    }
    status = xnn_setup_runtime(runtime.get(), values.size(), values.data());
    if (status == xnn_status_success && reserve->drawn_on()) status = xnn_status_out_of_memory;
    if (status != xnn_status_success) {
      return Failure{"segmentation model: XNNPACK cannot set up the runtime (" +
                     status_text(status) + ")"};
    }
    impl->runtimes[u] = std::move(runtime);
  }
  if (!written[static_cast<std::size_t>(g.output)]) {
    return model_failure(-1, {}, "no operator writes the graph output");
  }
  impl->has_logits = g.logits >= 0 && written[static_cast<std::size_t>(g.logits)] &&
                     g.tensors[static_cast<std::size_t>(g.logits)].data.empty();

  if (!program) {
    new_program->host.resize(plan.units.size());
    for (std::size_t u = 0; u < plan.units.size(); ++u) {
      if (!plan.units[u].host) continue;
      new_program->host[u] = make_host_run(g, plan.steps[plan.units[u].first]);
    }
    program = std::move(new_program);
  }
  impl->program = std::move(program);
  return std::make_unique<Network>(std::move(impl));
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

Expected<std::unique_ptr<Network>> Network::create() { return load(embedded_model()); }

Expected<std::unique_ptr<Network>> Network::load(std::span<const std::uint8_t> model) {
  auto graph = read_model(model);
  if (!graph) return graph.failure();
  // The null program makes build() plan the pass and make the host operators. Clones made later
  // share this graph and program.
  return Impl::build(std::make_shared<const ModelGraph>(std::move(*graph)), nullptr);
}

Expected<std::unique_ptr<Network>> Network::create_saliency() {
  return load_onnx(embedded_saliency_model());
}

Expected<std::unique_ptr<Network>> Network::load_onnx(std::span<const std::uint8_t> model) {
  auto graph = read_onnx_model(model);
  if (!graph) return graph.failure();
  return Impl::build(std::make_shared<const ModelGraph>(std::move(*graph)), nullptr);
}

// Reads only the shared graph and program, not the arena, so the contents of this network's
// buffers are not carried over to the clone. The clone holds its own references and may outlive
// this network.
Expected<std::unique_ptr<Network>> Network::clone_for_thread() const {
  return Impl::build(impl_->graph, impl_->program);
}

int Network::height() const { return impl_->graph->height; }
int Network::width() const { return impl_->graph->width; }
// Points into the arena, which is not resized after build(), so the address stays the same from
// run to run. The values are height * width * 3 floats, by the input shape the reader requires.
float* Network::input() { return impl_->tensor(impl_->graph->input); }
const float* Network::output() const { return impl_->tensor(impl_->graph->output); }
const float* Network::logits() const {
  // Null tells the caller that this model offers no logits.
  return impl_->has_logits ? impl_->tensor(impl_->graph->logits) : nullptr;
}

Expected<Done> Network::run() {
  const ExecutionPlan& plan = impl_->program->plan;
  for (std::size_t u = 0; u < plan.units.size(); ++u) {
    if (plan.units[u].host) {
      const Operator& op = plan.steps[plan.units[u].first];
      // A concatenation its reader reads in parts is not made.
      if (op.output >= 0 && plan.offsets[static_cast<std::size_t>(op.output)] == kNowhere) continue;
      std::array<InputMap, kMostInputs> inputs{};
      std::size_t count = 0;
      for (; count < op.inputs.size() && count + 1 < inputs.size(); ++count) {
        inputs[count] = impl_->read_or_null(op.inputs[count]);
      }
      if (op.addend >= 0) inputs[count++] = impl_->read_or_null(op.addend);
      for (const int t : op.joined) {
        if (count < inputs.size()) inputs[count++] = impl_->read_or_null(t);
      }
      impl_->program->host[u](std::span(inputs.data(), count),
                              {impl_->tensor(op.output), impl_->pixel_stride(op.output)});
      continue;
    }
    if (const xnn_status status = xnn_invoke_runtime(impl_->runtimes[u].get());
        status != xnn_status_success) {
      return Failure{"segmentation: XNNPACK inference failed (" + status_text(status) + ")"};
    }
  }
  return Done{};
}

}  // namespace platform::segmentation
