#include "platform/segmentation/execution_plan.h"

#include <algorithm>
#include <numeric>

#include "platform/segmentation/host_operators.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {
namespace {

// Operators whose definition clamps their output to the range of `activation`.
bool takes_activation(OperatorKind kind) {
  return kind == OperatorKind::conv_2d || kind == OperatorKind::depthwise_conv_2d ||
         kind == OperatorKind::add || kind == OperatorKind::multiply ||
         kind == OperatorKind::average_pool_2d;
}

// The operators with each RELU that alone reads an intermediate tensor folded into the
// operator that writes the tensor. No step between them reads it, and a clamp is exact,
// so the results are those of the separate operators.
std::vector<Operator> fold_relus(const ModelGraph& graph) {
  std::vector<int> readers(graph.tensors.size(), 0);
  for (const Operator& op : graph.operators) {
    for (const int in : op.inputs) {
      if (in >= 0) ++readers[static_cast<std::size_t>(in)];
    }
  }
  std::vector<Operator> steps;
  steps.reserve(graph.operators.size());
  std::vector<std::size_t> writer(graph.tensors.size(), kNowhere);
  for (const Operator& op : graph.operators) {
    if (op.kind == OperatorKind::relu && op.inputs[0] >= 0 && op.output >= 0) {
      const auto t = static_cast<std::size_t>(op.inputs[0]);
      const Tensor& from = graph.tensors[t];
      const Tensor& to = graph.tensors[static_cast<std::size_t>(op.output)];
      const std::size_t producer = writer[t];
      std::size_t& written = writer[static_cast<std::size_t>(op.output)];
      if (producer != kNowhere && written == kNowhere && readers[t] == 1 &&
          op.inputs[0] != graph.output && op.inputs[0] != graph.logits && !to.constant &&
          from.shape == to.shape && to.type == ElementType::float32 &&
          takes_activation(steps[producer].kind) &&
          steps[producer].activation == Activation::none) {
        steps[producer].activation = Activation::relu;
        steps[producer].output = op.output;
        writer[t] = kNowhere;
        written = producer;
        continue;
      }
    }
    if (op.output >= 0 && writer[static_cast<std::size_t>(op.output)] == kNowhere) {
      writer[static_cast<std::size_t>(op.output)] = steps.size();
    }
    steps.push_back(op);
  }
  return steps;
}

bool is_convolution(const Operator& op) {
  return op.kind == OperatorKind::conv_2d || op.kind == OperatorKind::depthwise_conv_2d;
}

// Host operators whose kernel can add a tensor to its output as it writes it.
bool takes_addend(const ModelGraph& graph, const Operator& op) {
  return (is_convolution(op) || op.kind == OperatorKind::multiply) && op.addend < 0 &&
         runs_on_host(graph, op) && supports_finish(graph, op);
}

// How many steps read each tensor, and the last step that writes it (kNowhere for none).
struct TensorUses {
  std::vector<int> readers;
  std::vector<std::size_t> writer;
};

TensorUses uses_of(const ModelGraph& graph, const std::vector<Operator>& steps) {
  TensorUses uses{std::vector<int>(graph.tensors.size(), 0),
                  std::vector<std::size_t>(graph.tensors.size(), kNowhere)};
  for (std::size_t s = 0; s < steps.size(); ++s) {
    for (const int in : steps[s].inputs) {
      if (in >= 0) ++uses.readers[static_cast<std::size_t>(in)];
    }
    if (steps[s].output >= 0) uses.writer[static_cast<std::size_t>(steps[s].output)] = s;
  }
  return uses;
}

// The steps that a fold has not marked `gone`, in their order.
std::vector<Operator> without(std::vector<Operator> steps, const std::vector<bool>& gone) {
  std::vector<Operator> kept;
  kept.reserve(steps.size());
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (!gone[s]) kept.push_back(std::move(steps[s]));
  }
  return kept;
}

// Each HARD_SWISH folded into the host convolution that writes its input, when nothing
// else reads that input: the kernel applies it to each band of its output while the band
// is still in cache, rounded as XNNPACK's x86 kernels round it (kernels/output_band.h).
std::vector<Operator> fold_hard_swishes(const ModelGraph& graph, std::vector<Operator> steps) {
  // XNNPACK's arm64 kernels round the swish otherwise: there it stays in XNNPACK, and the
  // masks with it.
  if constexpr (!PELMORA_X86_PATHS) return steps;
  auto [readers, writer] = uses_of(graph, steps);
  std::vector<bool> gone(steps.size(), false);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Operator& swish = steps[s];
    if (swish.kind != OperatorKind::hard_swish || swish.inputs.size() != 1 || swish.inputs[0] < 0 ||
        swish.output < 0) {
      continue;
    }
    const int x = swish.inputs[0];
    const Tensor& from = graph.tensors[static_cast<std::size_t>(x)];
    const Tensor& to = graph.tensors[static_cast<std::size_t>(swish.output)];
    const std::size_t producer = writer[static_cast<std::size_t>(x)];
    if (producer == kNowhere || producer >= s || readers[static_cast<std::size_t>(x)] != 1 ||
        x == graph.output || x == graph.logits || to.constant || from.shape != to.shape ||
        to.type != ElementType::float32) {
      continue;
    }
    Operator& conv = steps[producer];
    if (!is_convolution(conv) || conv.hard_swish || conv.addend >= 0 ||
        !runs_on_host(graph, conv) || !supports_finish(graph, conv)) {
      continue;
    }
    conv.hard_swish = true;
    conv.output = swish.output;
    writer[static_cast<std::size_t>(swish.output)] = producer;
    gone[s] = true;
  }
  return without(std::move(steps), gone);
}

// Each ADD with no activation folded into the host operator that writes one of its
// operands, when nothing else reads that operand and the other one is made before that
// operator runs: the kernel adds it to each band of its output while the band is still in
// cache, instead of a pass over both maps later. One rounding either way, so the same bits.
std::vector<Operator> fold_adds(const ModelGraph& graph, std::vector<Operator> steps) {
  auto [readers, writer] = uses_of(graph, steps);
  const auto plain_value = [&](int t, const Shape& shape) {
    if (t < 0) return false;
    const Tensor& tensor = graph.tensors[static_cast<std::size_t>(t)];
    return !tensor.constant && tensor.data.empty() && tensor.type == ElementType::float32 &&
           tensor.shape == shape;
  };
  std::vector<bool> gone(steps.size(), false);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Operator& add = steps[s];
    if (add.kind != OperatorKind::add || add.activation != Activation::none ||
        add.inputs.size() != 2 || add.output < 0) {
      continue;
    }
    const Shape& shape = graph.tensors[static_cast<std::size_t>(add.output)].shape;
    if (!plain_value(add.output, shape) || !plain_value(add.inputs[0], shape) ||
        !plain_value(add.inputs[1], shape) || add.inputs[0] == add.inputs[1]) {
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const int operand = add.inputs[i], other = add.inputs[1 - i];
      const std::size_t producer = writer[static_cast<std::size_t>(operand)];
      const std::size_t other_writer = writer[static_cast<std::size_t>(other)];
      const bool other_ready =
          other == graph.input || (other_writer != kNowhere && other_writer < producer);
      if (producer == kNowhere || producer >= s ||
          readers[static_cast<std::size_t>(operand)] != 1 || operand == graph.output ||
          operand == graph.logits || !other_ready || !takes_addend(graph, steps[producer])) {
        continue;
      }
      steps[producer].addend = other;
      steps[producer].output = add.output;
      writer[static_cast<std::size_t>(add.output)] = producer;
      gone[s] = true;
      break;
    }
  }
  return without(std::move(steps), gone);
}

// Each concatenation that only a host convolution reads, as its input 0, left to that
// convolution to read in parts (Operator::joined): the joined map is never made. Each
// input channel's transform is the same wherever it comes from, so the same bits.
std::vector<Operator> join_concatenations(const ModelGraph& graph, std::vector<Operator> steps) {
  std::vector<int> readers(graph.tensors.size(), 0);
  std::vector<std::size_t> reader(graph.tensors.size(), kNowhere);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    for (const int in : steps[s].inputs) {
      if (in < 0) continue;
      ++readers[static_cast<std::size_t>(in)];
      reader[static_cast<std::size_t>(in)] = s;
    }
    if (steps[s].addend >= 0) ++readers[static_cast<std::size_t>(steps[s].addend)];
  }
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Operator& concat = steps[s];
    const int t = concat.output;
    if (concat.kind != OperatorKind::concatenate || t < 0 || t == graph.output ||
        t == graph.logits || concat.inputs.size() > kMostConcatenated ||
        readers[static_cast<std::size_t>(t)] != 1) {
      continue;
    }
    const std::size_t r = reader[static_cast<std::size_t>(t)];
    Operator& conv = steps[r];
    const bool maps = std::all_of(concat.inputs.begin(), concat.inputs.end(), [&](int in) {
      if (in < 0) return false;
      const Tensor& x = graph.tensors[static_cast<std::size_t>(in)];
      return !x.constant && x.data.empty() && x.shape.size() == 4;
    });
    if (r <= s || !maps || conv.inputs.empty() || conv.inputs[0] != t || !conv.joined.empty() ||
        !runs_on_host(graph, conv) || !reads_joined_input(graph, conv)) {
      continue;
    }
    conv.joined = concat.inputs;
  }
  return steps;
}

// The tensors a step reads: its inputs (input 0 in its joined parts) and its addend.
std::vector<int> reads_of(const Operator& op) {
  std::vector<int> reads;
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    if (i == 0 && !op.joined.empty()) {
      reads.insert(reads.end(), op.joined.begin(), op.joined.end());
    } else {
      reads.push_back(op.inputs[i]);
    }
  }
  if (op.addend >= 0) reads.push_back(op.addend);
  return reads;
}

// The concatenations that steps read in parts: never made.
std::vector<bool> unmade_of(const ModelGraph& graph, const std::vector<Operator>& steps) {
  std::vector<bool> unmade(graph.tensors.size(), false);
  for (const Operator& op : steps) {
    if (!op.joined.empty()) unmade[static_cast<std::size_t>(op.inputs[0])] = true;
  }
  return unmade;
}

// Each step that reads a map for the last time and writes a smaller one moved up to just
// after the steps that write its inputs, so that the map it reads is free sooner: U-2-Netp's
// side outputs read each decoder stage's map, which the file reads again only at its end.
// Every step still comes after those that write its inputs, and its output is written once,
// so every step computes what it did.
std::vector<Operator> hoist_narrowing_steps(const ModelGraph& graph, std::vector<Operator> steps) {
  const auto floats_of = [&](int t) {
    return t < 0 ? 0 : element_count(graph.tensors[static_cast<std::size_t>(t)].shape);
  };
  for (std::size_t s = 1; s < steps.size(); ++s) {
    const Operator& op = steps[s];
    const auto reads = [&](const Operator& other, int t) {
      return other.addend == t ||
             std::find(other.inputs.begin(), other.inputs.end(), t) != other.inputs.end() ||
             std::find(other.joined.begin(), other.joined.end(), t) != other.joined.end();
    };
    bool frees = false;
    for (const int in : op.inputs) {
      if (in < 0 || in == graph.input || in == graph.output || in == graph.logits ||
          !graph.tensors[static_cast<std::size_t>(in)].data.empty() ||
          floats_of(in) <= floats_of(op.output)) {
        continue;
      }
      const bool read_later =
          std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(s) + 1, steps.end(),
                      [&](const Operator& o) { return reads(o, in); });
      frees = frees || !read_later;
    }
    if (!frees) continue;
    std::size_t earliest = s;
    while (earliest > 0 && !reads(op, steps[earliest - 1].output)) --earliest;
    if (earliest == s) continue;
    Operator moved = std::move(steps[s]);
    steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(s));
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(earliest), std::move(moved));
  }
  return steps;
}

constexpr std::size_t kAlignFloats = 16;
// XNNPACK may read 16 bytes past the end of a tensor.
constexpr std::size_t kSlackFloats = 4;

// Lifetimes in steps: from the step that writes a tensor to the last that reads it.
struct Lifetimes {
  std::vector<std::size_t> begin, end;
};

Lifetimes lifetimes_of(const ModelGraph& graph, const std::vector<Operator>& steps) {
  const std::size_t n = graph.tensors.size();
  const std::size_t last = steps.size();
  const std::vector<bool> unmade = unmade_of(graph, steps);
  Lifetimes life{std::vector<std::size_t>(n, kNowhere), std::vector<std::size_t>(n, 0)};
  auto live = [&](int t, std::size_t step) {
    if (t < 0 || !graph.tensors[static_cast<std::size_t>(t)].data.empty() ||
        unmade[static_cast<std::size_t>(t)]) {
      return;
    }
    const auto i = static_cast<std::size_t>(t);
    life.begin[i] = std::min(life.begin[i], step);
    life.end[i] = std::max(life.end[i], step);
  };
  for (const int t : {graph.input, graph.output, graph.logits}) {
    live(t, 0);
    live(t, last);
  }
  for (std::size_t s = 0; s < steps.size(); ++s) {
    for (const int in : reads_of(steps[s])) live(in, s);
    live(steps[s].output, s);
  }
  return life;
}

// Tensors placed within another: its `parent` (-1: a place of its own) and its first float
// there.
struct Sharing {
  std::vector<int> parent;
  std::vector<std::size_t> first;
  std::vector<int> children;
};

struct Placement {
  std::vector<std::size_t> offsets;
  std::size_t arena_floats = 0;
};

// Each tensor that has a place of its own, for the lifetimes of it and all placed within
// it: largest first, each at the lowest offset clear of those placed that live at the same
// time.
Placement place(const ModelGraph& graph, const Lifetimes& life, const Sharing& sharing) {
  const std::size_t n = graph.tensors.size();
  const auto root_of = [&](std::size_t t, std::size_t& first) {
    first = 0;
    while (sharing.parent[t] >= 0) {
      first += sharing.first[t];
      t = static_cast<std::size_t>(sharing.parent[t]);
    }
    return t;
  };
  std::vector<std::size_t> begin(n, kNowhere), end(n, 0), size(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    if (life.begin[t] == kNowhere) continue;
    std::size_t first = 0;
    const std::size_t root = root_of(t, first);
    begin[root] = std::min(begin[root], life.begin[t]);
    end[root] = std::max(end[root], life.end[t]);
  }
  std::vector<std::size_t> order;
  for (std::size_t t = 0; t < n; ++t) {
    if (begin[t] == kNowhere || sharing.parent[t] >= 0) continue;
    const std::size_t floats = element_count(graph.tensors[t].shape) + kSlackFloats;
    size[t] = (floats + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
    order.push_back(t);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
  Placement placement;
  placement.offsets.assign(n, kNowhere);
  std::vector<std::size_t> placed;
  std::vector<std::pair<std::size_t, std::size_t>> taken;
  for (const std::size_t t : order) {
    taken.clear();
    for (const std::size_t p : placed) {
      if (begin[p] <= end[t] && begin[t] <= end[p]) {
        taken.emplace_back(placement.offsets[p], placement.offsets[p] + size[p]);
      }
    }
    std::sort(taken.begin(), taken.end());
    std::size_t offset = 0;
    for (const auto& [from, to] : taken) {
      if (offset + size[t] <= from) break;
      offset = std::max(offset, to);
    }
    placement.offsets[t] = offset;
    placement.arena_floats = std::max(placement.arena_floats, offset + size[t]);
    placed.push_back(t);
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (life.begin[t] == kNowhere || sharing.parent[t] < 0) continue;
    std::size_t first = 0;
    const std::size_t root = root_of(t, first);
    placement.offsets[t] = placement.offsets[root] + first;
  }
  return placement;
}

bool is_map(const Tensor& t) {
  return !t.constant && t.data.empty() && t.type == ElementType::float32 && t.shape.size() == 4 &&
         t.shape[0] == 1;
}

// The tensors that may share a place: neither the graph's input, output nor logits (which
// the caller reads), maps placed on their own with none placed within them.
bool may_share(const ModelGraph& graph, const Sharing& sharing, int t) {
  return t >= 0 && t != graph.input && t != graph.output && t != graph.logits &&
         is_map(graph.tensors[static_cast<std::size_t>(t)]) &&
         sharing.parent[static_cast<std::size_t>(t)] < 0 &&
         sharing.children[static_cast<std::size_t>(t)] == 0;
}

}  // namespace

ExecutionPlan plan_execution(const ModelGraph& graph) {
  ExecutionPlan plan;
  plan.steps = hoist_narrowing_steps(
      graph,
      join_concatenations(graph, fold_adds(graph, fold_hard_swishes(graph, fold_relus(graph)))));
  std::vector<bool> on_host(plan.steps.size());
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const bool host = runs_on_host(graph, plan.steps[i]);
    on_host[i] = host;
    if (host || plan.units.empty() || plan.units.back().host) {
      plan.units.push_back({i, 1, host});
    } else {
      ++plan.units.back().count;
    }
  }

  const std::size_t n = graph.tensors.size();
  const Lifetimes life = lifetimes_of(graph, plan.steps);
  // Who writes and who reads each tensor; an addend is read densely.
  std::vector<std::size_t> writer(n, kNowhere);
  std::vector<std::vector<std::size_t>> readers(n);
  std::vector<bool> read_densely(n, false);
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const Operator& op = plan.steps[s];
    const bool strided = on_host[s] && reads_pixel_strides(graph, op);
    for (const int in : op.inputs) {
      if (in < 0) continue;
      readers[static_cast<std::size_t>(in)].push_back(s);
      if (!strided) read_densely[static_cast<std::size_t>(in)] = true;
    }
    for (const int in : op.joined) readers[static_cast<std::size_t>(in)].push_back(s);
    if (op.addend >= 0) read_densely[static_cast<std::size_t>(op.addend)] = true;
    if (op.output >= 0 && writer[static_cast<std::size_t>(op.output)] == kNowhere) {
      writer[static_cast<std::size_t>(op.output)] = s;
    }
  }

  Sharing sharing{std::vector<int>(n, -1), std::vector<std::size_t>(n, 0), std::vector<int>(n, 0)};
  Placement best = place(graph, life, sharing);
  // Shares `t` within `parent` from its float `first`, and keeps it if the arena grows not.
  const auto try_share = [&](int t, int parent, std::size_t first) {
    const auto i = static_cast<std::size_t>(t);
    sharing.parent[i] = parent;
    sharing.first[i] = first;
    ++sharing.children[static_cast<std::size_t>(parent)];
    Placement tried = place(graph, life, sharing);
    if (tried.arena_floats <= best.arena_floats) {
      best = std::move(tried);
      return;
    }
    sharing.parent[i] = -1;
    sharing.first[i] = 0;
    --sharing.children[static_cast<std::size_t>(parent)];
  };

  // An ADD's output in the place of an operand that it reads last: element by element,
  // each read before it is written.
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const Operator& op = plan.steps[s];
    if (op.kind != OperatorKind::add || op.inputs.size() != 2 || op.inputs[0] == op.inputs[1] ||
        !may_share(graph, sharing, op.output)) {
      continue;
    }
    const Shape& shape = graph.tensors[static_cast<std::size_t>(op.output)].shape;
    for (const int operand : op.inputs) {
      if (!may_share(graph, sharing, operand) || life.end[static_cast<std::size_t>(operand)] != s ||
          graph.tensors[static_cast<std::size_t>(operand)].shape != shape) {
        continue;
      }
      // The output takes the operand's place: the operand within the output, from the start.
      try_share(operand, op.output, 0);
      if (sharing.parent[static_cast<std::size_t>(operand)] >= 0) break;
    }
  }

  // A concatenation's inputs as slices of its output.
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const Operator& op = plan.steps[s];
    if (op.kind != OperatorKind::concatenate || !on_host[s] || op.output < 0 ||
        !is_map(graph.tensors[static_cast<std::size_t>(op.output)]) ||
        life.begin[static_cast<std::size_t>(op.output)] == kNowhere ||
        sharing.parent[static_cast<std::size_t>(op.output)] >= 0) {
      continue;
    }
    const Shape& out = graph.tensors[static_cast<std::size_t>(op.output)].shape;
    std::size_t channel = 0;
    for (const int t : op.inputs) {
      if (t < 0) break;
      const auto i = static_cast<std::size_t>(t);
      const Shape& in = graph.tensors[i].shape;
      if (in.size() != 4 || in[1] != out[1] || in[2] != out[2] || channel + in[3] > out[3]) break;
      const std::size_t first = channel;
      channel += in[3];
      if (!may_share(graph, sharing, t) || read_densely[i] || writer[i] == kNowhere ||
          !on_host[writer[i]] || !writes_pixel_strides(graph, plan.steps[writer[i]]) ||
          std::count(op.inputs.begin(), op.inputs.end(), t) != 1) {
        continue;
      }
      try_share(t, op.output, first);
    }
  }

  plan.offsets = std::move(best.offsets);
  plan.arena_floats = best.arena_floats;
  plan.pixel_strides.assign(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    if (plan.offsets[t] == kNowhere) continue;
    std::size_t root = t;
    while (sharing.parent[root] >= 0) root = static_cast<std::size_t>(sharing.parent[root]);
    const Shape& shape = graph.tensors[root].shape;
    plan.pixel_strides[t] = shape.empty() ? 1 : shape.back();
  }
  return plan;
}

}  // namespace platform::segmentation
