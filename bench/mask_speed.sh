#!/usr/bin/env bash
# Wall time and peak resident memory of `pelmora mask` on large photos, one photo a run,
# next to decoding the same PNG alone (decode_only) and to the image service's share of
# the run (image_path: decode + stretched mask write). Run by hand:
#   bench/mask_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# The bench tools are taken from the binary's bench/ folder (BENCH_TOOLS overrides), the
# photos are made once in BENCH_IMAGES (default /tmp/pelmora-bench-images). BENCH_SCALE
# divides their sides (the test suite's smoke run uses small ones).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
tools=${BENCH_TOOLS:-$(dirname "$pelmora")/bench}
images=${BENCH_IMAGES:-/tmp/pelmora-bench-images}
runs=${BENCH_RUNS:-3}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"
photos=$pelmora_sample_photos

for tool in "$tools/decode_only" "$tools/image_path"; do
  [[ -x $tool ]] || { echo "missing $tool: build the decode_only and image_path targets" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: apt-get install time" >&2; exit 1; }
have_pelmora=1
[[ -x $pelmora ]] || { have_pelmora=0; echo "note: no $pelmora, its column stays empty" >&2; }

mkdir -p "$images"
"$python" - "$images" "$photos" "${BENCH_SCALE:-1}" <<'PY'
import os, sys
import numpy as np
from PIL import Image

out, photos, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Upscaled photos with sensor-like noise, so that they compress like real ones.
wanted = [("astronaut_4000x2670.png", "astronaut.png", (4000, 2670)),
          ("astronaut_6000x4000.png", "astronaut.png", (6000, 4000)),
          ("camera_6000x4000_grey.png", "camera.png", (6000, 4000))]
rng = np.random.default_rng(1)
for name, source, size in wanted:
    path = os.path.join(out, name)
    if os.path.exists(path):
        continue
    size = (size[0] // scale, size[1] // scale)
    image = Image.open(os.path.join(photos, source)).resize(size, Image.BICUBIC)
    pixels = np.asarray(image).astype(np.int16)
    pixels += rng.normal(0, 4, pixels.shape).astype(np.int16)
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(path + ".tmp", "PNG")
    os.rename(path + ".tmp", path)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Best wall time in ms of $runs runs of the command, then its peak resident memory in MB.
measure() {
  local best="" start end took
  for ((run = 0; run < runs; run++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    took=$(((end - start) / 1000000))
    [[ -z $best || $took -lt $best ]] && best=$took
  done
  local peak
  peak=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
  printf '%s %s' "$best" "$(awk -v kb="$peak" 'BEGIN {printf "%.1f", kb / 1024}')"
}

printf '%-28s %10s %9s %10s %9s %10s %9s %7s\n' image decode_ms MB image_ms MB mask_ms MB ratio
for image in "$images"/*.png; do
  name=$(basename "$image")
  read -r decode_ms decode_mb <<<"$(measure "$tools/decode_only" "$image")"
  mkdir -p "$work/path"
  read -r path_ms path_mb <<<"$(measure "$tools/image_path" "$work/path" "$image")"
  mask_ms=- mask_mb=- ratio=-
  if ((have_pelmora)); then
    rm -rf "$work/in" "$work/out"
    mkdir -p "$work/in"
    ln "$image" "$work/in/$name" 2>/dev/null || cp "$image" "$work/in/$name"
    read -r mask_ms mask_mb <<<"$(measure "$pelmora" mask "$work/in" "$work/out")"
    ratio=$(awk -v a="$mask_ms" -v b="$decode_ms" 'BEGIN {printf "%.2f", a / b}')
  fi
  printf '%-28s %10s %9s %10s %9s %10s %9s %7s\n' "$name" "$decode_ms" "$decode_mb" \
    "$path_ms" "$path_mb" "$mask_ms" "$mask_mb" "$ratio"
done
