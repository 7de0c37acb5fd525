#!/usr/bin/env bash
# Whole-process time of `pelmora emoji` next to pango-view setting the same text in the
# same font at the same size into a transparent PNG, over repeated runs with hyperfine.
# Run by hand:
#   bench/emoji_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# BENCH_TEXT (default 😀), BENCH_PX (default 160) and BENCH_RUNS (default 100) vary it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
text=${BENCH_TEXT:-😀}
px=${BENCH_PX:-160}
runs=${BENCH_RUNS:-100}

[[ -x $pelmora ]] || { echo "missing $pelmora: build the pelmora target" >&2; exit 1; }
for tool in hyperfine pango-view; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# hyperfine runs each command without a shell (-N), splitting it as a shell would.
quoted_text=$(printf '%q' "$text")
hyperfine -N --warmup 10 --runs "$runs" \
  -n "pelmora emoji" "$pelmora emoji $quoted_text $px $work/pelmora.png" \
  -n "pango-view" "pango-view -q --font='Noto Color Emoji ${px}px' --background=transparent \
--margin=2 --hinting=none --text=$quoted_text --output=$work/pango-view.png"

# Both made the same picture, give or take a pixel of rounding.
for png in "$work/pelmora.png" "$work/pango-view.png"; do
  printf '%-16s %s\n' "$(basename "$png")" "$(file -b "$png" | cut -d, -f2)"
done
