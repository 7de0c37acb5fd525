#!/usr/bin/env bash
# scripts/shard-masks against one run of the binary, here and over OpenSSH servers started on
# 127.0.0.1 for the test: the same masks byte for byte under the same names, the same summary
# line, and nothing left behind. One server shares this machine's files; the other runs in a
# mount namespace of its own, where the test's folders and the login's home are empty, for
# -T. Needs root (the servers, the namespaces).
# Usage: shard_masks_test.sh <pelmora> <shard-masks> [shared|sent|resumed], by default all three.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "shard-masks test skipped: it starts ssh servers in mount namespaces, which needs root"
  exit 77
fi
for tool in /usr/sbin/sshd ssh ssh-keygen unshare rsync python3 flock; do
  command -v "$tool" > /dev/null || { echo "shard-masks test: $tool is missing (scripts/setup)" >&2; exit 1; }
done
reason=$(unshare -m -p -f --mount-proc true 2>&1) || {
  echo "shard-masks test: no mount and PID namespaces here ($reason)" >&2
  exit 1
}
pelmora=$(realpath -- "$1")
shard_masks=$(realpath -- "$2")
part=${3:-all}
in_part() { [ "$part" = all ] || [ "$part" = "$1" ]; }
# shellcheck source=scripts/paths.sh
. "$(dirname "$shard_masks")/paths.sh"
# shellcheck source=scripts/local_ssh.sh
. "$(dirname "$shard_masks")/local_ssh.sh"
photos=$pelmora_sample_photos

tmp=$(mktemp -d)
servers=()
stop_servers() {
  local server
  # unshare holds SIGTERM back; SIGKILL ends it, and with it everything in its namespaces.
  for server in "${servers[@]}"; do kill -KILL "$server" 2> /dev/null || true; done
  for server in "${servers[@]}"; do wait "$server" 2> /dev/null || true; done
  servers=()
}
stop() {
  stop_servers
  rm -rf -- "$tmp"
}
trap stop EXIT
trap 'exit 1' HUP INT TERM
# The tool with its modules, which it finds in ../lib, copied into the test's folder: the
# servers' namespaces hide the home of root, where the build may be.
mkdir -p "$tmp/tool/bin"
cp "$pelmora" "$tmp/tool/bin/pelmora"
cp -r "$(dirname "$pelmora")/../lib" "$tmp/tool/"
pelmora=$tmp/tool/bin/pelmora
failures=0
check() {  # check <what> <command>...: counts and reports a failed check
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# The servers' keys and settings stay visible in both namespaces; the photos, the outputs
# and this side's home are in "data", which the far server sees empty.
ssh=$tmp/ssh
data=$tmp/data
local_ssh_keys
mkdir "$data" "$data/home" "$data/bin"
# A login as sshd gives it: root, the PATH of Debian's sshd for root, a clean home. On the
# "bare" port pelmora is not on the PATH.
server_config() {  # server_config <file> <port>...
  local file=$1 port
  shift
  {
    echo "ListenAddress 127.0.0.1"
    for port in "$@"; do echo "Port $port"; done
    local_ssh_server_settings
    cat << EOF
PermitRootLogin prohibit-password
LogLevel VERBOSE
Match LocalPort $bare
  SetEnv PATH=/usr/sbin:/usr/bin:/sbin:/bin
EOF
  } > "$file"
}
# Each server in a mount namespace of its own: a tmpfs for root's home, and pelmora in
# /usr/local/bin, on the login's PATH. sshd wants /run/sshd; where it is missing, it is made
# on a tmpfs of that namespace only.
# shellcheck disable=SC2016 # expanded by the namespace's shell
namespace='set -e
[ -d /run/sshd ] || { mount -t tmpfs -o mode=755 tmpfs /run; mkdir -m 755 /run/sshd; }
mount -t tmpfs -o mode=700 tmpfs /root
# A host whose transfer folder holds only so much, where asked.
if [ -n "${transfer_room-}" ]; then
  mkdir -p /root/.parallel/tmp
  mount -t tmpfs -o size="$transfer_room" tmpfs /root/.parallel/tmp
fi
'"$local_ssh_install_tool"'
# A pelmora that waits, to interrupt a run on the far host: it notes that it started in
# /usr/local/bin/held, which the test can see there, and waits until it is stopped.
printf "#!/bin/sh\ntouch /usr/local/bin/held\nsleep 600\n" > /usr/local/bin/held-pelmora
chmod +x /usr/local/bin/held-pelmora
shift
for hidden in "$@"; do mount -t tmpfs tmpfs "$hidden"; done
exec /usr/sbin/sshd -D -e -f "$config"'
start_server() {  # start_server <name> <folder to hide>...
  local name=$1
  shift
  transfer_room=${transfer_room-} config=$ssh/$name.conf unshare -m -p -f --kill-child --mount-proc --propagation private -- \
    bash -c "$namespace" namespace "$pelmora" "$@" 2> "$ssh/$name.log" &
  servers+=($!)
}
# A port that refuses connections for as long as the test runs: bound, never listening, so
# that no other test's server can take it. Its holder ends when this shell closes the pipe.
# shellcheck disable=SC2034 # held open for as long as the port is to be held
exec {port_holder}> >(exec python3 -c '
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
sys.stdin.read()' "$tmp/closed_port" > /dev/null 2>&1)
port_holder_pid=$!
while [ ! -s "$tmp/closed_port" ]; do
  kill -0 "$port_holder_pid" 2> /dev/null || { echo "shard-masks test: no port to refuse" >&2; exit 1; }
  sleep 0.05
done
closed=$(cat "$tmp/closed_port")
# Free ports, then both servers, each of whose ports answers a login with this test's key;
# once more with other ports when one was taken in between (the server then listens on the
# rest, or another test's server answers there).
serve() {
  local login server i
  read -r near one two bare far tight <<< "$(python3 -c '
import socket
sockets = [socket.socket() for _ in range(6)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')"
  server_config "$ssh/near.conf" "$near" "$one" "$two" "$bare"
  server_config "$ssh/far.conf" "$far"
  server_config "$ssh/tight.conf" "$tight"
  {
    for login in "near $near" "one $one" "two $two" "bare $bare" "far1 $far" "far2 $far" \
      "tight $tight" "closed $closed"; do
      read -r alias port <<< "$login"
      printf 'Host %s\n  HostName 127.0.0.1\n  Port %s\n' "$alias" "$port"
    done
    echo "Host *"
    local_ssh_login_settings
    echo "  ConnectTimeout 10"
  } > "$ssh/config"
  for port in "$near" "$one" "$two" "$bare" "$far" "$tight"; do
    echo "[127.0.0.1]:$port $(cat "$ssh/host.pub")"
  done > "$ssh/known_hosts"
  start_server near
  start_server far "$data"
  transfer_room=1200k start_server tight "$data"
  for login in near one two bare far1 tight; do
    for ((i = 0; i < 100; i++)); do
      ssh -F "$ssh/config" "$login" true 2> /dev/null && continue 2
      for server in "${servers[@]}"; do kill -0 "$server" 2> /dev/null || return 1; done
      sleep 0.1
    done
    return 1
  done
}
for attempt in 1 2 3; do
  serve && break
  stop_servers
  [ "$attempt" -lt 3 ] || { cat "$ssh"/*.log >&2; echo "shard-masks test: no ssh server" >&2; exit 1; }
done
export PARALLEL_SSH="ssh -F $ssh/config"

photos_in() {  # photos_in <folder>: the hostile names, and what one run passes over
  # Names from outside: blanks, quotes, a newline, leading dashes, shell and parallel
  # syntax, letter case, NFC and NFD forms, an emoji, the bare suffix. Byte escapes keep it
  # locale-free.
  # shellcheck disable=SC2016 # the commands in the names are meant to stay text
  local names=(
    "a b.png" "-leading dash.png" "--.png" $'new\nline.png' "quote ' \" .png"
    '$(touch pwned).png' '`touch pwned`;x.png' '{} {1} {#}.png' 'glob*?[x].png'
    'back\slash.png' "X.PNG" "mixed.Png" $'caf\xc3\xa9.png' $'cafe\xcc\x81.png' ".png"
    " leading blank.png" "trailing blank.png " $'tab\tname.png' $'smile \xf0\x9f\x98\x80.png'
    "::: :::+.png"
  )
  local sources=(astronaut camera chelsea coffee coins horse moon page text grass gravel logo
    motorcycle_left color brick ihc astronaut camera chelsea coffee)
  local i
  mkdir "$1"
  for i in "${!names[@]}"; do
    cp "$photos/${sources[$i]}.png" "$1/${names[$i]}"
  done
  # A relative link to a photo, a dangling link, a sub-folder and a non-image under PNG
  # names, a photo under another name, a mark after the g, and a mark fused with the dot
  # (ASCII ".png" at the end, yet not selected).
  ln -s "a b.png" "$1/link.png"
  ln -s "nowhere.png" "$1/dangling.png"
  mkdir "$1/folder.png"
  echo "not an image" > "$1/notes.png"
  cp "$photos/camera.png" "$1/camera.jpg"
  cp "$photos/camera.png" "$1/"$'accent.png\xcc\x81'
  cp "$photos/camera.png" "$1/"$'fused\xd8\x80.png'
}
in="$data/in put"
photos_in "$in"

cd "$data"  # where an injected command would leave its file
export HOME=$data/home  # parallel keeps its files there
"$pelmora" mask "$in" "$data/one" balanced > one.txt
ln -s "$pelmora" "$data/bin/pelmora"
# A pelmora for -p that notes each run, to count what a resumed run redoes. It waits for
# the file "gate" in the run named by the file "hold", so that a run can be killed there.
cat > "$data/bin/noting" << EOF
#!/usr/bin/env bash
echo run >> "$data/runs"
if [ -e "$data/hold" ] && [ "\$(wc -l < "$data/runs")" -eq "\$(cat "$data/hold")" ]; then
  while [ ! -e "$data/gate" ] && [ -d "$data" ]; do sleep 0.05; done  # or the test ended
fi
exec "$pelmora" "\$@"
EOF
chmod +x "$data/bin/noting"

same_masks() {  # same_masks <folder>: the same names as one run, each mask the same bytes
  local name status=0
  diff <(cd "$data/one" && find . -mindepth 1 -print0 | sort -z | tr '\0' '\n') \
    <(cd "$1" && find . -mindepth 1 -print0 | sort -z | tr '\0' '\n') >&2 || status=1
  while IFS= read -r -d '' name; do
    cmp -- "$data/one/$name" "$1/$name" >&2 || status=1
  done < <(cd "$data/one" && find . -mindepth 1 -print0)
  return $status
}
left_behind() {  # nothing of the shards remains, and no photo keeps an extra link
  [ -z "$(find "$data" -name '.shard-masks*' -print -o -name pwned -print)" ] &&
    [ -z "$(find "$in" -type f -links +1 -print)" ]
}
far_untouched() {  # the far host saw none of the test's files, and keeps none of its own
  [ -z "$(ssh -F "$ssh/config" far1 find /root "'$data'" -mindepth 1)" ]
}
runs() { [ -e "$data/runs" ] && wc -l < "$data/runs" || echo 0; }

# Sharded runs, each into a folder whose path a remote shell would split, with the shards
# in a work folder whose path parallel would misread if it took it as its own: here, several
# shards at a time; over two logins of the server that shares the files, with pelmora
# found on the login's PATH; with -T over two logins of the far server, and over it and
# this machine.
cases=(
  "shared|here|-n 6 -j 3 -p $data/bin/pelmora"
  "shared|two logins|-S one,two -j 2"
  "sent|sent|-T -S far1,far2 -j 2"
  "sent|sent and here|-T -S :,far1 -n 5"
  "sent|sent here|-T -n 3"
  "sent|sent to this machine|-T -S :"
)
shards_in="$data/"$'shards {} {1} \'it\'\'s\' $(touch pwned)\nline'
mkdir "$shards_in"
for case in "${cases[@]}"; do
  IFS='|' read -r case_part label flags <<< "$case"
  in_part "$case_part" || continue
  read -ra options <<< "$flags"
  out="$data/sharded $label 'it''s' \$HOME"
  status=0
  PATH=$data/bin:$PATH "$shard_masks" "${options[@]}" -w "$shards_in" "$in" "$out" balanced \
    > sharded.txt || status=$?
  check "$label: exit status $status" [ "$status" -eq 0 ]
  check "$label: summary line" cmp one.txt sharded.txt
  check "$label: masks" same_masks "$out"
  check "$label: shards removed" left_behind
done
logins() { grep -c "Connection from 127.0.0.1 port [0-9]* on 127.0.0.1 port $1 " "$ssh/near.log"; }
if in_part shared; then
    check "two logins: the first in use" [ "$(logins "$one")" -gt 0 ]
    check "two logins: the second in use" [ "$(logins "$two")" -gt 0 ]
fi
! in_part sent || check "sent: nothing on the far host" far_untouched

# Failures, each with its message, exit status 1, no summary line, nothing left behind: a
# shard that fails; a host without pelmora on its login's PATH, whose home holds a folder of
# that name; a pelmora that prints nothing; a refused connection.
mkdir -p "$data/blocked/X.PNG"
ssh -F "$ssh/config" bare mkdir pelmora
failing=(
  "shared|failing shard|^PNG: |-n 4 -p $data/bin/pelmora|blocked"
  "shared|no pelmora on the host|^shard-masks: no pelmora on bare (-p names the pelmora to run)$|-S bare|bare"
  "sent|no pelmora on the far host|^shard-masks: no /nowhere/pelmora on far1 (|-T -S far1 -p /nowhere/pelmora|far"
  "shared|silent pelmora|shards ended without their summary line|-S one -p /bin/true|silent"
  "shared|refused connection|Connection refused|-S closed|closed"
)
for case in "${failing[@]}"; do
  IFS='|' read -r case_part label message flags out <<< "$case"
  in_part "$case_part" || continue
  read -ra options <<< "$flags"
  status=0
  before=$failures
  "$shard_masks" "${options[@]}" "$in" "$data/$out" balanced > failing.txt 2> failing.err ||
    status=$?
  check "$label: exit status $status" [ "$status" -eq 1 ]
  check "$label: message" grep -q -- "$message" failing.err
  check "$label: no message of bash" eval '! grep -q "exec:\|line [0-9]" failing.err'
  check "$label: no summary line" [ ! -s failing.txt ]
  check "$label: shards removed" left_behind
  [ "$failures" -eq "$before" ] || sed 's/^/  /' failing.err >&2
done
! in_part sent || check "no pelmora on the far host: nothing left" far_untouched

if in_part sent; then
  # -T interrupted while the far host runs a shard: nothing stays there.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$shard_masks" -T -S far1 -p held-pelmora "$in" \
    "$data/held" > held.txt 2> held.err &
  script=$!
  for ((i = 0; i < 300; i++)); do
    ! ssh -F "$ssh/config" far1 test -e /usr/local/bin/held || break
    sleep 0.1
  done
  kill -INT "$script"
  status=0
  wait "$script" || status=$?
  check "-T interrupted: exit status $status" [ "$status" -eq 1 ]
  check "-T interrupted: message" grep -q '^shard-masks: interrupted$' held.err
  check "-T interrupted: shards removed" left_behind
  check "-T interrupted: nothing on the far host" far_untouched
fi

if in_part sent; then
  # -T -r: the masks came back, yet a folder in <out> blocks one. Once it is gone, the same
  # command only moves the masks it has.
  out="$data/sent back"
  mkdir -p "$out/X.PNG"
  status=0
  "$shard_masks" -T -r -S far1,far2 "$in" "$out" balanced > resumed.txt 2> resumed.err ||
    status=$?
  check "-T -r, a folder in the way: exit status $status" [ "$status" -eq 1 ]
  check "-T -r, a folder in the way: message" \
    grep -q "^shard-masks: cannot move the mask X.PNG into $out: Is a directory$" resumed.err
  rmdir "$out/X.PNG"
  status=0
  "$shard_masks" -T -r -S far1,far2 "$in" "$out" balanced > resumed.txt || status=$?
  check "-T -r, the folder gone: exit status $status" [ "$status" -eq 0 ]
  check "-T -r, the folder gone: summary line" cmp one.txt resumed.txt
  check "-T -r, the folder gone: masks" same_masks "$out"
  check "-T -r, the folder gone: shards removed" left_behind
  check "-T -r: nothing on the far host" far_untouched
fi

if in_part sent; then
  # A transfer that fails either way fails its shard, by its name: photos that do not all
  # reach a host whose transfer folder fills on the last and biggest, and a big mask that
  # does not come back to an <out> that fills, though the shard's summary line does.
  tight_in="$data/tight in"
  mkdir "$tight_in"
  cp "$photos/camera.png" "$photos/chelsea.png" "$photos/coffee.png" "$tight_in/"
  # Debian's python3, which has PIL.
  /usr/bin/python3 -c 'import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").resize((2400, 2400)).save(sys.argv[2])' \
    "$photos/astronaut.png" "$tight_in/zoom.png"
  status=0
  "$shard_masks" -T -S tight -n 1 "$tight_in" "$data/tight out" balanced > tight.txt \
    2> tight.err || status=$?
  check "-T, the host's transfer folder full: exit status $status" [ "$status" -eq 1 ]
  check "-T, the host's transfer folder full: message" \
    grep -qx 'shard-masks: shard.0 did not reach tight whole' tight.err
  check "-T, the host's transfer folder full: no summary line" [ ! -s tight.txt ]
  check "-T, the host's transfer folder full: shards removed" left_behind

  mkdir "$data/small"
  status=0
  # shellcheck disable=SC2016 # expanded by the namespace's shell
  unshare -m --propagation private -- bash -c 'mount -t tmpfs -o size=256k tmpfs "$1"; shift
    exec "$@"' namespace "$data/small" "$shard_masks" -T -S far1 -n 1 -w "$data/small" \
    "$tight_in" "$data/small/out" balanced > small.txt 2> small.err || status=$?
  check "-T, <out> full: exit status $status" [ "$status" -eq 1 ]
  check "-T, <out> full: message" \
    grep -qx 'shard-masks: shard.0: the mask zoom.png did not come back whole' small.err
  check "-T, <out> full: no summary line" [ ! -s small.txt ]
  check "-T, <out> full: nothing on the far host" far_untouched
  [ "$failures" -eq 0 ] || sed 's/^/  /' tight.err small.err >&2
fi

if in_part resumed; then
  # The same command with -r, after <what> ended the run into <out>, redoes <shards>
  # shards and ends as one run does.
  resume() {  # resume <what> <out> <shards> <option>...
    local what=$1 out=$2 shards=$3
    shift 3
    rm "$data/runs"
    status=0
    "$shard_masks" -r "$@" -p "$data/bin/noting" "$in" "$out" balanced > resumed.txt || status=$?
    check "-r after $what: exit status $status" [ "$status" -eq 0 ]
    check "-r after $what: $shards shards redone, not $(runs)" [ "$(runs)" -eq "$shards" ]
    check "-r after $what: summary line" cmp one.txt resumed.txt
    check "-r after $what: masks" same_masks "$out"
    check "-r after $what: shards removed" left_behind
  }

  # -r after a failure: four shards at once over two logins, one stops at the last name, which a folder
  # blocks. The same command again, once the folder is gone, redoes that shard alone.
  out="$data/resumed"
  last='{} {1} {#}.png'  # the last name in code-point order
  mkdir -p "$out/$last"
  status=0
  "$shard_masks" -r -S one,two -n 4 -j 2 -p "$data/bin/noting" "$in" "$out" balanced > resumed.txt \
    2> resumed.err || status=$?
  check "-r after a failure: exit status $status" [ "$status" -eq 1 ]
  check "-r after a failure: the hint" grep -q 'the same command with -r' resumed.err
  rmdir "$out/$last"
  resume "a failure" "$out" 1 -S one,two -n 4 -j 2

  # -r after a kill: six shards one at a time over a login, the third held, then the script
  # killed. SIGINT or SIGTERM stops the run, and the rerun redoes the four that did not
  # finish. SIGKILL
  # leaves the run going in parallel: a rerun then refuses, and once the run has ended it
  # only adds up the summary lines.
  hold_run() {  # hold_run <signal> <out>: starts the run, kills it in its third shard
    rm -f "$data/runs" "$data/gate"
    echo 3 > "$data/hold"
    # A job started with & ignores SIGINT, which bash then cannot trap: as from a terminal,
    # the script starts with it at its default.
    python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$shard_masks" -r -S near -n 6 -p "$data/bin/noting" \
      "$in" "$2" balanced > killed.txt 2> killed.err &
    local script=$! i
    for ((i = 0; i < 300 && $(runs) < 3; i++)); do sleep 0.1; done
    kill "-$1" "$script"
    wait "$script" 2> /dev/null || status=$?
    rm "$data/hold"
  }
  for signal in INT TERM; do
    status=0
    hold_run "$signal" "$data/stopped $signal"
    check "-r after SIG$signal: exit status $status" [ "$status" -eq 1 ]
    check "-r after SIG$signal: message" grep -q '^shard-masks: interrupted$' killed.err
    resume "SIG$signal" "$data/stopped $signal" 4 -S near -n 6
  done

  status=0
  hold_run KILL "$data/killed"
  status=0
  "$shard_masks" -r -S near -n 6 -p "$data/bin/noting" "$in" "$data/killed" balanced \
    > resumed.txt 2> resumed.err || status=$?
  check "-r while the killed run goes on: exit status $status" [ "$status" -eq 1 ]
  check "-r while the killed run goes on: message" grep -q 'another run of this command' resumed.err
  touch "$data/gate"
  state=$(find "$data" -maxdepth 1 -name '.shard-masks-*' -print -quit)
  check "-r after SIGKILL: the killed run ends" flock -w 60 "$state/lock" true
  resume SIGKILL "$data/killed" 0 -S near -n 6

fi

if in_part shared; then
  # Each shard is an input folder of its own, so the script itself keeps the output folder
  # from being the input folder.
  status=0
  "$shard_masks" -p "$pelmora" "$in" "$in/." > same.txt 2> same.err || status=$?
  check "output folder = input folder: exit status $status" [ "$status" -eq 1 ]
  check "output folder = input folder: message" \
    [ "$(cat same.err)" = "no puedo escribir en la carpeta de entrada $in/." ]
  check "output folder = input folder: photos kept" cmp "$photos/astronaut.png" "$in/a b.png"

  # Hard links cannot cross file systems: a clear message, nothing linked or left. With -T
  # the masks come back through the work folder, which must be on the file system of <out>.
  # The other file system is a tmpfs in a mount namespace of the run's own.
  work=$tmp/work
  mkdir "$work"
  for transfer in "" "-T"; do
    status=0
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    unshare -m --propagation private -- bash -c 'work=$1; mount -t tmpfs tmpfs "$work"; shift
      status=0; "$@" || status=$?; ls -A "$work"; exit $status' namespace "$work" \
      "$shard_masks" ${transfer:+"$transfer"} -S near -p "$pelmora" -w "$work" "$in" \
      "$data/elsewhere" > elsewhere.txt 2> elsewhere.err || status=$?
    check "work folder on another file system $transfer: exit status $status" [ "$status" -eq 1 ]
    check "work folder on another file system $transfer: message" \
      grep -q 'cannot hard-link\|must be on the file system' elsewhere.err
    check "work folder on another file system $transfer: nothing left" [ ! -s elsewhere.txt ]
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "shard-masks ($part): the sharded runs match one run"
