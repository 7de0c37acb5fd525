#!/usr/bin/env bash
# Three 10.7-megapixel photos on all CPUs (all those given, with taskset): the wall time of
# `pelmora mask` on their folder against the time libspng takes to decode the three side by
# side (three decode_only processes at once), alternating, the median of BENCH_RUNS rounds
# (default 5) and the range of the rounds' ratios; then the peak resident memory of the run
# on one CPU and on all. Run by hand:
#   bench/big_photos.sh [PELMORA_BINARY...]        default build/release/pelmora
# Several binaries (a build before a change and after it) take their turns in each round.
# The photos are made once in BENCH_IMAGES (default /tmp/pelmora-big-photos); BENCH_SCALE
# divides their sides (for a smoke run), BENCH_LEVEL picks the level (default balanced),
# BENCH_COUNT takes the first 1 to 3 of them (default 3; one photo on two CPUs shows how
# far its decode hides behind its inflate), or more, the three taken again in turn (15 on
# 15 CPUs for the peak memory of a worker per CPU), BENCH_MEGAPIXELS=24 makes and takes
# 6000 x 4000 photos instead.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
binaries=("${@:-$repo/build/release/pelmora}")
pelmora=${binaries[0]}
tools=${BENCH_TOOLS:-$(dirname "$pelmora")/bench}
megapixels=${BENCH_MEGAPIXELS:-10.7}
case $megapixels in
  10.7) size=(4000 2680) prefix=big ;;
  24) size=(6000 4000) prefix=big24_ ;;
  *) echo "BENCH_MEGAPIXELS is 10.7 or 24" >&2; exit 1 ;;
esac
images=${BENCH_IMAGES:-/tmp/pelmora-big-photos}
runs=${BENCH_RUNS:-5}
level=${BENCH_LEVEL:-balanced}
count=${BENCH_COUNT:-3}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"
photos=$pelmora_sample_photos

for binary in "${binaries[@]}"; do
  [[ -x $binary ]] || { echo "missing $binary" >&2; exit 1; }
done
[[ -x $tools/decode_only ]] || { echo "missing $tools/decode_only" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: apt-get install time" >&2; exit 1; }

mkdir -p "$images"
"$python" - "$images" "$photos" "${BENCH_SCALE:-1}" "$prefix" "${size[@]}" <<'PY'
import os, sys
import numpy as np
from PIL import Image

out, photos, scale, prefix = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
width, height = int(sys.argv[5]), int(sys.argv[6])
rng = np.random.default_rng(1)
# Upscaled with sensor-like noise, so that they compress and decode like real photos.
for i, source in enumerate(("astronaut.png", "coffee.png", "chelsea.png")):
    path = os.path.join(out, "%s%d.png" % (prefix, i))
    if os.path.exists(path):
        continue
    image = Image.open(os.path.join(photos, source)).convert("RGB")
    image = image.resize((width // scale, height // scale), Image.BILINEAR)
    pixels = np.asarray(image).astype(np.int16)
    pixels += rng.normal(0, 3, pixels.shape).astype(np.int16)
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(path + ".tmp", "PNG")
    os.rename(path + ".tmp", path)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The photos of this run, linked into a folder of their own.
mkdir "$work/photos"
for ((i = 0; i < count; ++i)); do
  ln -s "$images/$prefix$((i % 3)).png" "$work/photos/$(printf 'big%02d.png' "$i")"
done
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
  "$1" mask "$images" "$work/out" "$level" >/dev/null
  elapsed_since "$start"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for ((round = 0; round < runs; ++round)); do
  decode=$(decode_side_by_side)
  echo "$decode" >>"$work/decode"
  for b in "${!binaries[@]}"; do
    mask=$(mask_run "${binaries[b]}")
    echo "$mask" >>"$work/mask$b"
    awk -v a="$mask" -v b="$decode" 'BEGIN {print a / b}' >>"$work/ratio$b"
  done
done
given=$("$python" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpu_count=$(tr ',' '\n' <<<"$given" | wc -l)
echo "$count photos of $megapixels megapixels, $level, on $cpu_count CPU(s), medians of $runs rounds"
printf '%-34s %8.1f ms\n' "libspng decode, side by side" "$(median <"$work/decode" | awk '{print $1 * 1000}')"
for b in "${!binaries[@]}"; do
  [[ ${#binaries[@]} -gt 1 ]] && echo "${binaries[b]}"
  printf '%-34s %8.1f ms\n' "  pelmora mask" "$(median <"$work/mask$b" | awk '{print $1 * 1000}')"
  printf '%-34s %8.2f   (rounds %s to %s)\n' "  ratio" "$(median <"$work/ratio$b")" \
    "$(sort -g "$work/ratio$b" | head -1 | awk '{printf "%.2f", $1}')" \
    "$(sort -g "$work/ratio$b" | tail -1 | awk '{printf "%.2f", $1}')"
  # One CPU and all, of those this script was given (taskset before it picks them).
  for cpus in "${given%%,*}" "$given"; do
    rm -rf "$work/out"
    /usr/bin/time -f '%M' -o "$work/peak" taskset -c "$cpus" \
      "${binaries[b]}" mask "$images" "$work/out" "$level" >/dev/null
    printf '%-34s %8.1f MB\n' "  peak resident, $(tr ',' '\n' <<<"$cpus" | wc -l) CPU(s)" \
      "$(awk '{print $1 / 1024}' "$work/peak")"
  done
done
