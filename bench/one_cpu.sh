#!/usr/bin/env bash
# Ordinary photos on one CPU, per image: libspng decoding the folder's PNGs (decode_only)
# against `pelmora mask` at both levels, all pinned to the same CPU and alternating, the
# median of BENCH_RUNS rounds (default 5). Run by hand:
#   bench/one_cpu.sh [PELMORA_BINARY]        default build/release/pelmora
# BENCH_PHOTOS is the folder (default: the development set beside the repository, else the
# sample photos), each taken BENCH_COPIES times (default 4, so that the start-up counts for
# little), BENCH_CPU the CPU (default: the last this process may use), BENCH_LEVELS the
# levels (default "balanced accurate"; one photo takes some 100 times as long accurate
# as balanced). To set the network
# against another engine's pass, add its one-thread time per pass of the level.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
tools=${BENCH_TOOLS:-$(dirname "$pelmora")/bench}
runs=${BENCH_RUNS:-5}
levels=${BENCH_LEVELS:-balanced accurate}
. "$repo/scripts/paths.sh"
photos=${BENCH_PHOTOS:-$repo/../shared/devset/images}
[[ -d $photos ]] || photos=$pelmora_sample_photos
cpu=${BENCH_CPU:-$(taskset -cp $$ | awk -F'[ ,-]' '{print $NF}')}

[[ -x $pelmora ]] || { echo "missing $pelmora" >&2; exit 1; }
[[ -x $tools/decode_only ]] || { echo "missing $tools/decode_only" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only 8-bit RGB and grey PNGs: the photos a camera gives, not the samples' palettes.
/usr/bin/python3 - "$photos" "$work/in" "${BENCH_COPIES:-4}" <<'PY'
import glob, os, sys
os.makedirs(sys.argv[2])
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.png"))):
    with open(path, "rb") as f:
        head = f.read(29)
    if len(head) == 29 and head[24] == 8 and head[25] in (0, 2):
        for copy in range(int(sys.argv[3])):
            name = "%d_%s" % (copy, os.path.basename(path))
            os.symlink(os.path.abspath(path), os.path.join(sys.argv[2], name))
PY
count=$(find "$work/in" -name '*.png' | wc -l)
((count > 0)) || { echo "no 8-bit RGB or grey PNG in $photos" >&2; exit 1; }

seconds() { date +%s.%N; }
timed() {
  local start=$(seconds)
  taskset -c "$cpu" "$@" >/dev/null
  awk -v end="$(seconds)" -v start="$start" -v n="$count" 'BEGIN {printf "%.4f\n", (end - start) / n * 1000}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for ((round = 0; round < runs; ++round)); do
  timed "$tools/decode_only" "$work"/in/*.png >>"$work/decode"
  for level in $levels; do
    rm -rf "$work/out"
    timed "$pelmora" mask "$work/in" "$work/out" "$level" >>"$work/$level"
  done
done
printf '%d photos on CPU %s, ms per photo (median of %d)\n' "$count" "$cpu" "$runs"
printf '%-24s %8.2f\n' "libspng decode" "$(median <"$work/decode")"
for level in $levels; do
  printf '%-24s %8.2f\n' "pelmora mask $level" "$(median <"$work/$level")"
done
