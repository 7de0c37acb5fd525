#!/usr/bin/env bash
# Every speed and memory goal of the tool measured side by side in one run, pinned with
# taskset to the CPUs given, then printed as one short table beside its target:
#   one CPU, ordinary photos, balanced   one_cpu.sh against libspng's decode of the same
#                                        PNGs plus ONNX Runtime's one-thread pass
#   the network pass                     segmentation_bench's network_pass (the best vector
#                                        path) against ONNX Runtime's, one thread, same CPU
#   the speed-up from one CPU to all     batch_speed.sh on 232 and 2320 ordinary photos
#   three 10.7-megapixel photos          big_photos.sh against libspng side by side
#   emoji                                emoji_speed.sh against pango-view, one CPU
#   peak memory at 24 megapixels         batch_speed.sh's 15 photos of 6000 x 4000, one CPU
#                                        and all
# Run by hand on a quiet machine:
#   bench/figures.sh [PELMORA_BINARY]        default build/release/pelmora
# BENCH_CPUS      the CPUs, as taskset -c takes them (default: all this process may use);
#                 "one CPU" is the first of them
# BENCH_ROUNDS    rounds of each figure, each taking the two sides in turn (default 5)
# BENCH_SHARED    the folder of the development set and the peers (default ../shared
#                 beside the repository); without its devset/images the sample photos
#                 serve, without its peers/ort (set up in the run's own folder with npm) or
#                 BENCH_ORT (a copy already set up) the figures against ONNX Runtime are left
#                 out
# BENCH_SCALE     divides the photos' counts and the big photos' sides (for a smoke run)
# Everything it makes is in one temporary folder of its own, removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
# Absolute, its link kept: the bench tools are in the folder beside the link.
pelmora=$(cd "$(dirname "$pelmora")" && pwd)/$(basename "$pelmora")
tools=${BENCH_TOOLS:-$(dirname "$pelmora")/bench}
rounds=${BENCH_ROUNDS:-5}
scale=${BENCH_SCALE:-1}
shared=${BENCH_SHARED:-$repo/../shared}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"

[[ -x $pelmora ]] || { echo "missing $pelmora" >&2; exit 1; }
for tool in decode_only segmentation_bench; do
  [[ -x $tools/$tool ]] || { echo "missing $tools/$tool" >&2; exit 1; }
done

# The CPUs, in order: taken from BENCH_CPUS through taskset, so that its forms all work.
cpu_list=${BENCH_CPUS:-$(taskset -cp $$ | awk '{print $NF}')}
mapfile -t cpus < <(taskset -c "$cpu_list" "$python" -c \
  'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
count=${#cpus[@]}
first=${cpus[0]}
all=$(IFS=,; echo "${cpus[*]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
say() { echo "figures: $*" >&2; }
# Runs a command with its output in log.NAME and its messages in log.NAME.err, which are
# shown where it fails.
step() {
  local name=$1
  shift
  "$@" >"$work/log.$name" 2>"$work/log.$name.err" || {
    cat "$work/log.$name.err" >&2
    echo "figures: $name failed" >&2
    exit 1
  }
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }

# Ordinary photos: the 8-bit RGB and grey PNGs of the development set (or the samples),
# linked 4 and 40 times into folders of their own (232 and 2320 with the devset's 58).
photos=$shared/devset/images
[[ -d $photos ]] || photos=$pelmora_sample_photos
mkdir -p "$work/folders"
"$python" - "$photos" "$work/folders" "$scale" <<'PY'
import glob, os, sys
source, out, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
usable = []
for path in sorted(glob.glob(os.path.join(source, "*.png"))):
    with open(path, "rb") as f:
        head = f.read(29)
    if len(head) == 29 and head[24] == 8 and head[25] in (0, 2):
        usable.append(os.path.abspath(path))
for name, copies in (("ordinary", 4), ("ordinary10", 40)):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    for copy in range(max(1, copies // scale)):
        for path in usable:
            os.symlink(path, os.path.join(folder, "%d_%s" % (copy, os.path.basename(path))))
PY
few=$(find "$work/folders/ordinary/" -name '*.png' | wc -l)
many=$(find "$work/folders/ordinary10/" -name '*.png' | wc -l)
((few > 0)) || { echo "no 8-bit RGB or grey PNG in $photos" >&2; exit 1; }

# ONNX Runtime, the peer, set up in this run's folder unless given.
ort=${BENCH_ORT:-}
if [[ -z $ort && -d $shared/peers/ort ]] && command -v npm >/dev/null; then
  say "setting up ONNX Runtime in $work/ort"
  cp -r "$shared/peers/ort" "$work/ort"
  if (cd "$work/ort" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null 2>&1); then
    ort=$work/ort
  else
    say "npm ci failed: the figures against ONNX Runtime are left out"
  fi
fi
# Milliseconds of ONNX Runtime's one-thread pass of the selfie network on `first`, median
# of 200 passes; empty without the peer.
ort_pass() {
  [[ -n $ort ]] || return 0
  (cd "$ort" && taskset -c "$first" node time_model.js selfie.onnx input_1 1,256,256,3 1 \
    "$((200 / scale))" 20)
}

# 1. One CPU, ordinary photos, balanced; ONNX Runtime's pass in the same rounds.
say "one CPU: $few photos, $rounds rounds"
BENCH_CPU=$first BENCH_LEVELS=balanced BENCH_RUNS=$rounds BENCH_COPIES=1 \
  BENCH_PHOTOS=$work/folders/ordinary BENCH_TOOLS=$tools \
  step one_cpu "$repo/bench/one_cpu.sh" "$pelmora"
decode_ms=$(awk '/^libspng decode/ {print $NF}' "$work/log.one_cpu")
balanced_ms=$(awk '/^pelmora mask balanced/ {print $NF}' "$work/log.one_cpu")

# 2. The network pass on the best vector path the CPU has, alternating with the peer's.
best=$(taskset -c "$first" "$tools/segmentation_bench" --benchmark_list_tests \
  --benchmark_filter='^network_pass/' | tail -1)
path=$(cut -d/ -f2 <<<"$best")
say "network pass ($path) against ONNX Runtime: $rounds rounds"
min_time=$(awk -v s="$scale" 'BEGIN {print (s > 1 ? 0 : 1)}')
for ((round = 0; round < rounds; ++round)); do
  taskset -c "$first" "$tools/segmentation_bench" --benchmark_filter="^$best\$" \
    --benchmark_min_time="$min_time" --benchmark_format=json 2>/dev/null |
    "$python" -c 'import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]])' \
      >>"$work/log.network"
  ort_pass >>"$work/log.ort"
done
network_ms=$(median <"$work/log.network")
ort_ms=$(median <"$work/log.ort")

# 3. One CPU against all, on the two folders of ordinary photos.
say "speed-up: $few and $many photos on 1 and $count CPUs, $rounds rounds"
BENCH_FOLDERS=$work/folders BENCH_SETS="ordinary:balanced ordinary10:balanced" \
  BENCH_CPUS="1 $count" BENCH_ROUNDS=$rounds \
  step speedup taskset -c "$all" "$repo/bench/batch_speed.sh" "$pelmora"
speedup() { awk -v f="$1" -v n="$count" '$1 == f && $4 == n {print $NF}' "$work/log.speedup"; }

# 4. Three 10.7-megapixel photos on all the CPUs, against libspng side by side.
say "three 10.7-megapixel photos on $count CPUs, $rounds rounds"
BENCH_IMAGES=$work/big BENCH_RUNS=$rounds BENCH_SCALE=$scale BENCH_TOOLS=$tools \
  step big taskset -c "$all" "$repo/bench/big_photos.sh" "$pelmora"
big_ratio=$(awk '$1 == "ratio" {print $2; exit}' "$work/log.big")

# 5. emoji against pango-view on one CPU.
say "emoji against pango-view, $rounds rounds"
BENCH_ROUNDS=$rounds BENCH_RUNS=$((100 / scale > 2 ? 100 / scale : 2)) \
  step emoji taskset -c "$first" "$repo/bench/emoji_speed.sh" "$pelmora"
emoji_ratio=$(awk '/^round/ {print $NF}' "$work/log.emoji" | median)

# 6. Peak memory at 24 megapixels, balanced: one CPU, and 15 photos on all.
say "peak memory: 24-megapixel photos on 1 and $count CPUs"
BENCH_FOLDERS=$work/folders BENCH_SETS="large:balanced" BENCH_CPUS="1 $count" \
  BENCH_SCALE=$scale BENCH_DEVSET=$shared/devset/images \
  step memory taskset -c "$all" "$repo/bench/batch_speed.sh" "$pelmora"
peak() { awk -v n="$1" '$1 == "large" && $4 == n {print $8}' "$work/log.memory"; }
large=$(find "$work/folders/large/" -name '*.png' | wc -l)

if [[ -n ${BENCH_VERBOSE:-} ]]; then
  for part in one_cpu speedup big emoji memory; do cat "$work/log.$part"; done
fi

# The table: each figure, its target, and whether it is met.
row() {
  awk -v what="$1" -v value="$2" -v op="$3" -v target="$4" -v unit="${5:-}" 'BEGIN {
    if (value == "") { shown = "-"; met = "-" }
    else {
      shown = sprintf(unit == "" ? "%.3f" : "%.0f %s", value, unit)
      met = (op == "<=" ? value + 0 <= target + 0 : value + 0 >= target + 0) ? "yes" : "no"
    }
    printf "%-58s %12s %4s %-9s %s\n", what, shown, op, target (unit == "" ? "" : " " unit), met
  }'
}
ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN {print a / b}' || true; }
per_cpu() { [[ -n $1 ]] && awk -v s="$1" -v n="$count" 'BEGIN {print s / n}' || true; }

printf '\n%d CPUs (%s), one CPU = %s, medians of %d rounds\n' "$count" "$all" "$first" "$rounds"
printf '%-58s %12s %4s %-9s %s\n' figure measured "" target met
row "one CPU, balanced, / (libspng decode + ONNX Runtime pass)" \
  "$(ratio "$balanced_ms" "$(awk -v d="$decode_ms" -v o="$ort_ms" \
    'BEGIN {if (o != "") print d + o}')")" "<=" 0.40
row "network pass ($path) / ONNX Runtime's, one thread" "$(ratio "$network_ms" "$ort_ms")" \
  "<=" 0.45
row "speed-up, $few photos, 1 to $count CPUs, per CPU" "$(per_cpu "$(speedup ordinary)")" ">=" 0.70
row "speed-up, $many photos, 1 to $count CPUs, per CPU" "$(per_cpu "$(speedup ordinary10)")" \
  ">=" 0.85
row "three 10.7-MP photos on $count CPUs / libspng side by side" "$big_ratio" "<=" 0.55
row "emoji 160 px / pango-view, one CPU" "$emoji_ratio" "<=" 0.85
row "peak memory, a 24-MP photo, balanced, one CPU" "$(peak 1)" "<=" 28 MB
row "peak memory, $large 24-MP photos, balanced, $count CPUs (target: 15)" "$(peak "$count")" \
  "<=" 142 MB
printf '(ms a photo on one CPU: libspng %s, balanced %s; a pass: %.3f, ONNX Runtime %s)\n' \
  "$decode_ms" "$balanced_ms" "$network_ms" "${ort_ms:--}"
