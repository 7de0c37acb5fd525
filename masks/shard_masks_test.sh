#!/usr/bin/env bash
# scripts/shard-masks against one run of the binary, on this machine and through a stand-in
# for ssh: the same masks byte for byte under the same names, the same summary line, and
# nothing left behind. Usage: shard_masks_test.sh <pelmora> <shard-masks>
set -euo pipefail
pelmora=$(realpath -- "$1")
shard_masks=$(realpath -- "$2")
photos=/usr/lib/python3/dist-packages/skimage/data

tmp=$(mktemp -d)
work=
trap 'rm -rf -- "$tmp" ${work:+"$work"}' EXIT
failures=0
check() {  # check <what> <command>...: counts and reports a failed check
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# Names from outside: blanks, quotes, a newline, leading dashes, shell and parallel syntax,
# letter case, NFC and NFD forms, an emoji, the bare suffix. Byte escapes keep it locale-free.
# shellcheck disable=SC2016 # the commands in the names are meant to stay text
names=(
  "a b.png" "-leading dash.png" "--.png" $'new\nline.png' "quote ' \" .png"
  '$(touch pwned).png' '`touch pwned`;x.png' '{} {1} {#}.png' 'glob*?[x].png'
  'back\slash.png' "X.PNG" "mixed.Png" $'caf\xc3\xa9.png' $'cafe\xcc\x81.png' ".png"
  " leading blank.png" "trailing blank.png " $'tab\tname.png' $'smile \xf0\x9f\x98\x80.png'
  "::: :::+.png"
)
sources=(astronaut camera chelsea coffee coins horse moon page text grass gravel logo
  motorcycle_left color brick ihc astronaut camera chelsea coffee)
in="$tmp/in put"
mkdir "$in"
for i in "${!names[@]}"; do
  cp "$photos/${sources[$i]}.png" "$in/${names[$i]}"
done
# What one run counts and passes over, or leaves out by name: a relative link to a photo,
# a sub-folder and a non-image under PNG names, a photo under another name, a mark after
# the g, and a mark fused with the dot (ASCII ".png" at the end, yet not selected).
ln -s "a b.png" "$in/link.png"
mkdir "$in/folder.png"
echo "not an image" > "$in/notes.png"
cp "$photos/camera.png" "$in/camera.jpg"
cp "$photos/camera.png" "$in/"$'accent.png\xcc\x81'
cp "$photos/camera.png" "$in/"$'fused\xd8\x80.png'

cd "$tmp"  # where an injected command would leave its file
mkdir "$tmp/home" "$tmp/bin"
export HOME="$tmp/home"  # parallel keeps its files there
"$pelmora" mask "$in" "$tmp/one" balanced > one.txt

# A stand-in for ssh that runs the command here through a shell in the home folder, as sshd
# does on a host that shares the file system.
cat > "$tmp/bin/ssh-here" << 'EOF'
#!/usr/bin/env bash
while [[ $1 == -* ]]; do shift; done
echo "$1" >> "$HOME/hosts"
shift
[[ ${1-} != -- ]] || shift
cd "$HOME"
export SHELL=/bin/bash  # sshd sets it from the account, and parallel's remote side needs it
exec bash -c "$*"
EOF
# A host that takes the command and runs nothing, yet reports success.
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/ssh-idle"
chmod +x "$tmp/bin/ssh-here" "$tmp/bin/ssh-idle"

same_masks() {  # same_masks <folder>: the same names as one run, each mask the same bytes
  local name status=0
  diff <(cd "$tmp/one" && find . -mindepth 1 -print0 | sort -z | tr '\0' '\n') \
    <(cd "$1" && find . -mindepth 1 -print0 | sort -z | tr '\0' '\n') >&2 || status=1
  while IFS= read -r -d '' name; do
    cmp -- "$tmp/one/$name" "$1/$name" >&2 || status=1
  done < <(cd "$tmp/one" && find . -mindepth 1 -print0)
  return $status
}
left_behind() {  # nothing of the shards remains, and no photo keeps an extra link
  [ -z "$(find "$tmp" -name '.shard-masks.*' -print -o -name pwned -print)" ] &&
    [ -z "$(find "$in" -type f -links +1 -print)" ]
}

# Sharded runs: here (several shards at a time), and over two "hosts" into a folder whose
# path a remote shell would split.
runs=(
  "here|-n 6 -j 3"
  "over ssh|-S host1,host2 -j 2"
)
for run in "${runs[@]}"; do
  label=${run%%|*}
  read -ra options <<< "${run#*|}"
  out="$tmp/sharded $label 'it''s' \$HOME"
  status=0
  PARALLEL_SSH="$tmp/bin/ssh-here" \
    "$shard_masks" -p "$pelmora" "${options[@]}" "$in" "$out" balanced > sharded.txt || status=$?
  check "$label: exit status $status" [ "$status" -eq 0 ]
  check "$label: summary line" cmp one.txt sharded.txt
  check "$label: masks" same_masks "$out"
  check "$label: shards removed" left_behind
done
check "over ssh: both hosts" [ "$(sort -u "$tmp/home/hosts" | tr '\n' ' ')" = "host1 host2 " ]

# A shard that fails fails the run with its message and no summary line.
mkdir -p "$tmp/failing/X.PNG"
status=0
"$shard_masks" -p "$pelmora" -n 4 "$in" "$tmp/failing" balanced > failing.txt 2> failing.err ||
  status=$?
check "failing shard: exit status $status" [ "$status" -eq 1 ]
check "failing shard: its message" grep -q '^PNG: ' failing.err
check "failing shard: no summary line" [ ! -s failing.txt ]
check "failing shard: shards removed" left_behind

# Shards that never ran are a failure, not "máscaras: 0".
status=0
PARALLEL_SSH="$tmp/bin/ssh-idle" "$shard_masks" -p "$pelmora" -S host1 "$in" "$tmp/idle" \
  > idle.txt 2> idle.err || status=$?
check "idle host: exit status $status" [ "$status" -eq 1 ]
check "idle host: message" grep -q 'shards ended without their summary line' idle.err
check "idle host: no summary line" [ ! -s idle.txt ]
check "idle host: shards removed" left_behind

# Each shard is an input folder of its own, so the script itself keeps the output folder
# from being the input folder.
status=0
"$shard_masks" -p "$pelmora" "$in" "$in/." > same.txt 2> same.err || status=$?
check "output folder = input folder: exit status $status" [ "$status" -eq 1 ]
check "output folder = input folder: message" \
  [ "$(cat same.err)" = "no puedo escribir en la carpeta de entrada $in/." ]
check "output folder = input folder: photos kept" cmp "$photos/astronaut.png" "$in/a b.png"

# Hard links cannot cross file systems: a clear message, nothing linked or left.
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$tmp")" ]; then
  work=$(mktemp -d -p /dev/shm)
  status=0
  "$shard_masks" -p "$pelmora" -w "$work" "$in" "$tmp/elsewhere" > /dev/null 2> elsewhere.err ||
    status=$?
  check "work folder on another file system: exit status $status" [ "$status" -eq 1 ]
  check "work folder on another file system: message" grep -q 'cannot hard-link' elsewhere.err
  check "work folder on another file system: nothing left" [ -z "$(ls -A "$work")" ]
fi

[ "$failures" -eq 0 ] || exit 1
echo "shard-masks: the sharded runs match one run"
