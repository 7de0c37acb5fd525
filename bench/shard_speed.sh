#!/usr/bin/env bash
# What sharding costs: one `pelmora mask` run of a folder against scripts/shard-masks over two
# ssh logins to this machine, on the shared file system and with -T (every photo sent over
# ssh and every mask sent back). Both logins reach one OpenSSH server started here on
# 127.0.0.1, so the hosts' compute is this machine's in all three, and the differences are
# the shards' and the transfer's. Needs root (the server). Run by hand:
#   bench/shard_speed.sh [PELMORA_BINARY]        default build/release/pelmora
# BENCH_PHOTOS photos (default 240, the development set beside the repository when it is
# there, else the skimage photos, over and over), BENCH_RUNS rounds (default 3), each mode
# once a round in turn; the medians are printed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
pelmora=$(realpath -- "${1:-$repo/build/release/pelmora}")
. "$repo/scripts/paths.sh"
. "$repo/scripts/local_ssh.sh"
devset=${BENCH_DEVSET:-$repo/../shared/devset/images}
count=${BENCH_PHOTOS:-240}
rounds=${BENCH_RUNS:-3}
if [ "$(id -u)" -ne 0 ]; then
  echo "shard_speed skipped: it starts an ssh server, which needs root"
  exit 77
fi

tmp=$(mktemp -d)
server=
stop() {
  [ -z "$server" ] || kill -KILL "$server" 2> /dev/null || true
  [ -z "$server" ] || wait "$server" 2> /dev/null || true
  rm -rf -- "$tmp"
}
trap stop EXIT
trap 'exit 1' HUP INT TERM

sources=("$devset"/*.png)
[ -e "${sources[0]}" ] || sources=("$pelmora_sample_photos"/{astronaut,chelsea,coffee,motorcycle_left}.png)
mkdir "$tmp/in" "$tmp/home"
for ((i = 0; i < count; i++)); do
  cp "${sources[i % ${#sources[@]}]}" "$(printf '%s/in/%05d.png' "$tmp" "$i")"
done

ssh=$tmp/ssh
local_ssh_keys
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'ListenAddress 127.0.0.1\nPort %s\n%s\n' "$port" "$(local_ssh_server_settings)" \
  > "$ssh/sshd.conf"
printf 'Host one two\n  HostName 127.0.0.1\n  Port %s\n%s\n' "$port" "$(local_ssh_login_settings)" \
  > "$ssh/config"
echo "[127.0.0.1]:$port $(cat "$ssh/host.pub")" > "$ssh/known_hosts"
# The server in namespaces of its own: pelmora on the login's PATH, a home of its own. The
# tool is copied before the home of root is hidden, since the build may be in it.
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare -m -p -f --kill-child --mount-proc --propagation private -- bash -c 'set -e
[ -d /run/sshd ] || { mount -t tmpfs -o mode=755 tmpfs /run; mkdir -m 755 /run/sshd; }
'"$local_ssh_install_tool"'
mount -t tmpfs -o mode=700 tmpfs /root
exec /usr/sbin/sshd -D -e -f "$2"' server "$pelmora" "$ssh/sshd.conf" 2> "$ssh/log" &
server=$!
for ((i = 0; ; i++)); do
  ssh -F "$ssh/config" one true 2> /dev/null && break
  [ "$i" -lt 100 ] || { cat "$ssh/log" >&2; exit 1; }
  sleep 0.1
done
export PARALLEL_SSH="ssh -F $ssh/config" HOME=$tmp/home
mkdir "$tmp/bin"
ln -s "$pelmora" "$tmp/bin/pelmora"

modes=(
  "one run|$pelmora mask"
  "two logins, shared files|$repo/scripts/shard-masks -S one,two"
  "two logins, -T|$repo/scripts/shard-masks -T -S one,two"
)
for ((round = 0; round < rounds; round++)); do
  for m in "${!modes[@]}"; do
    read -ra command <<< "${modes[m]#*|}"
    rm -rf "$tmp/out"
    start=$(date +%s.%N)
    PATH=$tmp/bin:$PATH "${command[@]}" "$tmp/in" "$tmp/out" balanced > /dev/null
    awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN {print end - start}' >> "$tmp/times.$m"
  done
done

bytes=$(du -sb "$tmp/in" | cut -f1)
echo "$count photos, $((bytes / count / 1024)) KiB each on average, balanced, $rounds rounds:"
for m in "${!modes[@]}"; do
  median[m]=$(sort -n "$tmp/times.$m" | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}')
  awk -v name="${modes[m]%%|*}" -v t="${median[m]}" -v n="$count" \
    'BEGIN {printf "  %-26s %7.2f s  %6.1f photos/s\n", name, t, n / t}'
done
awk -v shared="${median[1]}" -v sent="${median[2]}" -v n="$count" \
  'BEGIN {printf "  -T over shared files: %.1f ms a photo\n", (sent - shared) * 1000 / n}'
