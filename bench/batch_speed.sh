#!/usr/bin/env bash
# Throughput and peak resident memory of `pelmora mask` on whole folders, with the process
# restricted by taskset to the first 1, 2, 4, 8 and all of the CPUs it was given. Run by hand:
#   bench/batch_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# The folders are made once in BENCH_FOLDERS (default /tmp/pelmora-batch-bench):
#   photos  a few hundred ordinary photos (the development set beside the repository when
#           it is there, and the skimage photos), cropped, mirrored and resized
#   small   200 photos of 256 x 256
#   large   15 photos of 6000 x 4000 (peak memory with one worker per photo)
#   many    4000 names, hard links to the small photos (memory over a long batch)
# BENCH_CPUS overrides the CPU counts ("1 2 4 8 15"), BENCH_SETS the rows (folder:level; a
# folder of another name must be in BENCH_FOLDERS already, and only the folders named are
# made); BENCH_ROUNDS (default 1) runs every row that many times in turn and gives the
# medians, with the speed-up over one CPU where one is among the counts; BENCH_SCALE
# divides the folders' counts and the large photos' sides (for a smoke run).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
folders=${BENCH_FOLDERS:-/tmp/pelmora-batch-bench}
devset=${BENCH_DEVSET:-$repo/../shared/devset/images}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"
photos=$pelmora_sample_photos
rounds=${BENCH_ROUNDS:-1}
# The CPUs this script may use, in order; a run on n CPUs takes the first n of them.
mapfile -t given < <("$python" -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
all=${#given[@]}
cpus=${BENCH_CPUS:-"1 2 4 8 $all"}
sets=${BENCH_SETS:-"photos:balanced photos:accurate small:balanced small:accurate large:balanced many:balanced"}

[[ -x $pelmora ]] || { echo "missing $pelmora" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: apt-get install time" >&2; exit 1; }

mkdir -p "$folders"
"$python" - "$folders" "$photos" "$devset" "${BENCH_SCALE:-1}" "$sets" <<'PY'
import glob, os, sys
import numpy as np
from PIL import Image, ImageOps

out, photos, devset = sys.argv[1:4]
scale = int(sys.argv[4])
wanted = {entry.split(":")[0] for entry in sys.argv[5].split()}
sources = sorted(glob.glob(os.path.join(devset, "*.png")))
sources += [os.path.join(photos, n) for n in
            ("astronaut.png", "camera.png", "chelsea.png", "coffee.png", "motorcycle_left.png",
             "horse.png", "grass.png", "brick.png")]
loaded = [Image.open(p).convert("RGB") for p in sources]

def save(image, path, level=6):
    if not os.path.exists(path):
        image.save(path + ".tmp", "PNG", compress_level=level)
        os.rename(path + ".tmp", path)

def fill(name, count, make):
    if name not in wanted:
        return
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        path = os.path.join(folder, "%05d.png" % i)
        if not os.path.exists(path):
            make(i, path)

# Ordinary photos: each source as it is, mirrored, at 640 x 480 and cropped to its middle.
def ordinary(i, path):
    image = loaded[i % len(loaded)]
    variant = (i // len(loaded)) % 5
    if variant == 1: image = ImageOps.mirror(image)
    if variant == 2: image = image.resize((640, 480), Image.BILINEAR)
    if variant == 3:
        w, h = image.size
        image = image.crop((w // 8, h // 8, w - w // 8, h - h // 8))
    if variant == 4: image = image.resize((1280, 960), Image.BILINEAR)
    save(image, path)
fill("photos", 300 // scale, ordinary)

def small(i, path):
    image = loaded[i % len(loaded)]
    w, h = image.size
    side = min(w, h) * (6 + i % 4) // 10
    x, y = (w - side) * (i % 3) // 2, (h - side) * (i % 5) // 4
    save(image.crop((x, y, x + side, y + side)).resize((256, 256), Image.BILINEAR), path)
fill("small", 200 // scale, small)

# Upscaled with sensor-like noise, so that they compress and decode like real photos.
rng = np.random.default_rng(1)
def large(i, path):
    image = loaded[(i * 7) % len(loaded)].resize((6000 // scale, 4000 // scale), Image.BILINEAR)
    pixels = np.asarray(image).astype(np.int16)
    pixels += rng.normal(0, 4, pixels.shape).astype(np.int16)
    save(Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)), path, level=1)
fill("large", max(1, 15 // scale), large)

if "many" in wanted:
    wanted.add("small")
    fill("small", 200 // scale, small)
    many = os.path.join(out, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(4000 // scale):
        link = os.path.join(many, "%05d.png" % i)
        if not os.path.exists(link):
            os.link(os.path.join(out, "small", "%05d.png" % (i % (200 // scale))), link)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds and peak resident MB of one run on `folder` at `level` with the first `n` CPUs.
run() {
  local folder=$1 level=$2 n=$3
  local list
  list=$(IFS=,; echo "${given[*]:0:n}")
  rm -rf "$work/out"
  # time's own %e has hundredths only; a batch on many CPUs takes a few of them.
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/time" taskset -c "$list" \
    "$pelmora" mask "$folders/$folder" "$work/out" "$level" >/dev/null
  end=$(date +%s.%N)
  awk -v start="$start" -v end="$end" '{printf "%.4f %.0f", end - start, $1 / 1024}' "$work/time"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for ((round = 0; round < rounds; ++round)); do
  for entry in $sets; do
    folder=${entry%%:*} level=${entry##*:}
    for n in $cpus; do
      ((n <= all)) || continue
      read -r seconds peak <<<"$(run "$folder" "$level" "$n")"
      echo "$seconds" >>"$work/seconds.$folder.$level.$n"
      echo "$peak" >>"$work/peak.$folder.$level.$n"
    done
  done
done

printf '%-8s %-9s %6s %5s %9s %9s %8s %7s %7s\n' folder level images cpus seconds images/s ms/image peak_MB speedup
for entry in $sets; do
  folder=${entry%%:*} level=${entry##*:}
  count=$(find "$folders/$folder/" -maxdepth 1 -name '*.png' | wc -l)
  one=
  for n in $cpus; do
    ((n <= all)) || continue
    seconds=$(median <"$work/seconds.$folder.$level.$n")
    peak=$(median <"$work/peak.$folder.$level.$n")
    ((n == 1)) && one=$seconds
    awk -v f="$folder" -v l="$level" -v c="$count" -v n="$n" -v s="$seconds" -v p="$peak" \
      -v one="$one" 'BEGIN {
        speedup = one != "" && s > 0 ? sprintf("%.2f", one / s) : "-"
        printf "%-8s %-9s %6d %5d %9.3f %9.1f %8.2f %7d %7s\n", f, l, c, n, s, c / s, 1000 * s / c, p, speedup}'
  done
done
