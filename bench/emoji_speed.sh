#!/usr/bin/env bash
# Whole-process time of `pelmora emoji` next to pango-view setting the same text in the
# same font at the same size into a transparent PNG, over repeated runs with hyperfine, in
# rounds that take the two in turn, so that a change in the machine's load meets both.
# Run by hand:
#   bench/emoji_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# BENCH_TEXT (default 😀), BENCH_PX (default 160), BENCH_RUNS (default 100, runs of each
# a round) and BENCH_ROUNDS (default 5) vary it; pin it with taskset -c N for one CPU.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=${1:-$repo/build/release/pelmora}
text=${BENCH_TEXT:-😀}
px=${BENCH_PX:-160}
runs=${BENCH_RUNS:-100}
rounds=${BENCH_ROUNDS:-5}

[[ -x $pelmora ]] || { echo "missing $pelmora: build the pelmora target" >&2; exit 1; }
for tool in hyperfine pango-view; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# hyperfine runs each command without a shell (-N), splitting it as a shell would.
quoted_text=$(printf '%q' "$text")
for ((round = 1; round <= rounds; round++)); do
  hyperfine -N --warmup 10 --runs "$runs" --style none --export-json "$work/round.json" \
    -n "pelmora emoji" "$pelmora emoji $quoted_text $px $work/pelmora.png" \
    -n "pango-view" "pango-view -q --font='Noto Color Emoji ${px}px' --background=transparent \
--margin=2 --hinting=none --text=$quoted_text --output=$work/pango-view.png" > /dev/null
  /usr/bin/python3 - "$work/round.json" "$round" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, theirs = results["pelmora emoji"]["median"], results["pango-view"]["median"]
print("round %s: pelmora emoji %.2f ms, pango-view %.2f ms, ratio %.3f"
      % (sys.argv[2], ours * 1000, theirs * 1000, ours / theirs))
PY
done

# Both made the same picture, give or take a pixel of rounding.
for png in "$work/pelmora.png" "$work/pango-view.png"; do
  printf '%-16s %s\n' "$(basename "$png")" "$(file -b "$png" | cut -d, -f2)"
done
