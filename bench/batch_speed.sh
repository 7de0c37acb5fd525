#!/usr/bin/env bash
# Throughput and peak resident memory of `pelmora mask` on whole folders, with the process
# restricted to 1, 2, 4, 8 and all CPUs by taskset. Run by hand:
#   bench/batch_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# The folders are made once in BENCH_FOLDERS (default /tmp/pelmora-batch-bench):
#   photos  a few hundred ordinary photos (the development set beside the repository when
#           it is there, and the skimage photos), cropped, mirrored and resized
#   small   200 photos of 256 x 256
#   large   15 photos of 6000 x 4000 (peak memory with one worker per photo)
#   many    4000 names, hard links to the small photos (memory over a long batch)
# BENCH_CPUS overrides the CPU counts ("1 2 4 8 15"), BENCH_SETS the rows; BENCH_SCALE
# divides the folders' counts and the large photos' sides (for a smoke run).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
folders=${BENCH_FOLDERS:-/tmp/pelmora-batch-bench}
devset=${BENCH_DEVSET:-$repo/../shared/devset/images}
python=/usr/bin/python3  # Debian's, which has PIL and numpy
. "$repo/scripts/paths.sh"
photos=$pelmora_sample_photos
all=$(nproc)
cpus=${BENCH_CPUS:-"1 2 4 8 $all"}
sets=${BENCH_SETS:-"photos:balanced photos:accurate small:balanced small:accurate large:balanced many:balanced"}

[[ -x $pelmora ]] || { echo "missing $pelmora" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: apt-get install time" >&2; exit 1; }

mkdir -p "$folders"
"$python" - "$folders" "$photos" "$devset" "${BENCH_SCALE:-1}" <<'PY'
import glob, os, sys
import numpy as np
from PIL import Image, ImageOps

out, photos, devset = sys.argv[1:4]
scale = int(sys.argv[4])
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

many = os.path.join(out, "many")
os.makedirs(many, exist_ok=True)
for i in range(4000 // scale):
    link = os.path.join(many, "%05d.png" % i)
    if not os.path.exists(link):
        os.link(os.path.join(out, "small", "%05d.png" % (i % (200 // scale))), link)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds and peak resident MB of one run on `folder` at `level` with `n` CPUs.
run() {
  local folder=$1 level=$2 n=$3
  rm -rf "$work/out"
  /usr/bin/time -f '%e %M' -o "$work/time" taskset -c "0-$((n - 1))" \
    "$pelmora" mask "$folders/$folder" "$work/out" "$level" >/dev/null
  awk '{printf "%s %.0f", $1, $2 / 1024}' "$work/time"
}

printf '%-8s %-9s %6s %5s %9s %9s %8s %7s\n' folder level images cpus seconds images/s ms/image peak_MB
for entry in $sets; do
  folder=${entry%%:*} level=${entry##*:}
  count=$(find "$folders/$folder" -maxdepth 1 -name '*.png' | wc -l)
  for n in $cpus; do
    read -r seconds peak <<<"$(run "$folder" "$level" "$n")"
    awk -v f="$folder" -v l="$level" -v c="$count" -v n="$n" -v s="$seconds" -v p="$peak" \
      'BEGIN {printf "%-8s %-9s %6d %5d %9.2f %9.1f %8.2f %7d\n", f, l, c, n, s, c / s, 1000 * s / c, p}'
  done
done
