# shellcheck shell=bash disable=SC2154 # $ssh is set by the script that sources this
# What the OpenSSH servers that the shard-masks test and benchmark start on 127.0.0.1 have
# in common. Sourced; $ssh names the folder of their keys and settings.

# The server's host key and the one client key, in $ssh, which is made.
local_ssh_keys() {
  mkdir -m 700 "$ssh"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$ssh/host"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$ssh/client"
}

# The server's settings for a login with the client key alone, below its Port lines.
local_ssh_server_settings() {
  cat << EOF
HostKey $ssh/host
AuthorizedKeysFile $ssh/client.pub
StrictModes no
UsePAM no
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
}

# The client's settings for a login to such a server, below its Host line: as root with
# the client key, the server known by its host key alone, never a question.
local_ssh_login_settings() {
  cat << EOF
  User root
  IdentityFile $ssh/client
  IdentitiesOnly yes
  UserKnownHostsFile $ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
EOF
}

# Lines of a server's mount namespace that put the tool named by its shell's $1, with the
# modules it finds in ../lib beside its own folder, on the login's PATH, /usr/local/bin.
# shellcheck disable=SC2016,SC2034 # expanded by the namespace's shell; used by those who source
local_ssh_install_tool='mount -t tmpfs -o mode=755 tmpfs /usr/local/bin
mkdir -p /usr/local/bin/.pelmora/bin
tool=$(realpath "$1")
cp "$tool" /usr/local/bin/.pelmora/bin/pelmora
cp -r "$(dirname "$tool")/../lib" /usr/local/bin/.pelmora/
ln -s .pelmora/bin/pelmora /usr/local/bin/pelmora'
