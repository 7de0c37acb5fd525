#!/usr/bin/env bash
# Three 10.7-megapixel photos on all CPUs (all those given, with taskset): the wall time of `pelmora mask` on their folder
# against the time libspng takes to decode the three side by side (three decode_only
# processes at once), alternating, the median of BENCH_RUNS rounds (default 5); then the
# peak resident memory of the run on one CPU and on all. Run by hand:
#   bench/big_photos.sh [PELMORA_BINARY]        default build/release/pelmora
# The photos are made once in BENCH_IMAGES (default /tmp/pelmora-big-photos); BENCH_SCALE
# divides their sides (for a smoke run), BENCH_LEVEL picks the level (default balanced),
# BENCH_COUNT takes the first 1 to 3 of them (default 3; one photo on two CPUs shows how
# far its decode hides behind its inflate).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
tools=${BENCH_TOOLS:-$(dirname "$pelmora")/bench}
images=${BENCH_IMAGES:-/tmp/pelmora-big-photos}
runs=${BENCH_RUNS:-5}
level=${BENCH_LEVEL:-balanced}
count=${BENCH_COUNT:-3}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"
photos=$pelmora_sample_photos

[[ -x $pelmora ]] || { echo "missing $pelmora" >&2; exit 1; }
[[ -x $tools/decode_only ]] || { echo "missing $tools/decode_only" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: apt-get install time" >&2; exit 1; }

mkdir -p "$images"
"$python" - "$images" "$photos" "${BENCH_SCALE:-1}" <<'PY'
import os, sys
import numpy as np
from PIL import Image

out, photos, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(1)
# Upscaled with sensor-like noise, so that they compress and decode like real photos.
for i, source in enumerate(("astronaut.png", "coffee.png", "chelsea.png")):
    path = os.path.join(out, "big%d.png" % i)
    if os.path.exists(path):
        continue
    image = Image.open(os.path.join(photos, source)).convert("RGB")
    image = image.resize((4000 // scale, 2680 // scale), Image.BILINEAR)
    pixels = np.asarray(image).astype(np.int16)
    pixels += rng.normal(0, 3, pixels.shape).astype(np.int16)
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(path + ".tmp", "PNG")
    os.rename(path + ".tmp", path)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The photos of this run, linked into a folder of their own.
mkdir "$work/photos"
for ((i = 0; i < count; ++i)); do ln -s "$images/big$i.png" "$work/photos/"; done
images=$work/photos

seconds() { date +%s.%N; }
elapsed_since() { awk -v end="$(seconds)" -v start="$1" 'BEGIN {printf "%.6f\n", end - start}'; }
decode_side_by_side() {
  local start=$(seconds) file
  for file in "$images"/big*.png; do "$tools/decode_only" "$file" >/dev/null & done
  wait
  elapsed_since "$start"
}
mask_run() {
  rm -rf "$work/out"
  local start=$(seconds)
  "$pelmora" mask "$images" "$work/out" "$level" >/dev/null
  elapsed_since "$start"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for ((round = 0; round < runs; ++round)); do
  decode_side_by_side >>"$work/decode"
  mask_run >>"$work/mask"
done
decode=$(median <"$work/decode")
mask=$(median <"$work/mask")
printf '%-30s %8.3f s\n' "libspng decode, side by side" "$decode" "pelmora mask ($level)" "$mask"
printf '%-30s %8.2f\n' "ratio" "$(awk -v a="$mask" -v b="$decode" 'BEGIN {print a / b}')"

# One CPU and all, of those this script was given (taskset before it picks them).
given=$("$python" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
for cpus in "${given%%,*}" "$given"; do
  rm -rf "$work/out"
  /usr/bin/time -f '%M' -o "$work/peak" taskset -c "$cpus" \
    "$pelmora" mask "$images" "$work/out" "$level" >/dev/null
  cpu_count=$(tr ',' '\n' <<<"$cpus" | wc -l)
  printf '%-30s %8.0f MB\n' "peak resident, $cpu_count CPU(s)" "$(awk '{print $1 / 1024}' "$work/peak")"
done
