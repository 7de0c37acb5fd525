#!/usr/bin/env bash
# scripts/setup: the quick start's group installs only what the build and the demo run, the
# other groups bring the rest, and installing openssh-server leaves no SSH server started or
# enabled. apt-get, dpkg-query and the service tools are stand-ins on the PATH that record
# their calls, so nothing is installed.
set -euo pipefail
setup=$(realpath "$(dirname "$0")/setup")
demo=$(dirname "$setup")/demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "setup test: $*" >&2
  exit 1
}
# The packages of the named groups, one a line, held whole so that grep -q closes no pipe
# on a writer still writing.
listed() {
  local packages
  packages=$("$setup" --list "$@")
  printf '%s\n' "$packages"
}
has() { grep -qx -- "$1" <<< "$2"; }

# What scripts/demo installs: the build group alone, none of the tests' servers and tools.
[ "$(grep -c '^ *scripts/setup' "$demo")" -eq 1 ] && grep -qx 'scripts/setup' "$demo" ||
  fail "scripts/demo asks scripts/setup for more than the build group"
build=$(listed)
for package in openssh-server lintian strace hyperfine parallel rsync dpkg-dev; do
  ! has "$package" "$build" || fail "the build group installs $package"
done
for package in cmake libxnnpack-dev libgtest-dev fonts-noto-color-emoji python3-skimage; do
  has "$package" "$build" || fail "the build group lacks $package"
done
tests=$(listed test bench)
for package in openssh-server strace parallel rsync hyperfine; do
  has "$package" "$tests" || fail "test and bench lack $package"
done
packaging=$(listed package check-package)
for package in dpkg-dev file lintian; do
  has "$package" "$packaging" || fail "package and check-package lack $package"
done
has some-package "$(listed some-package)" || fail "a package named on the command line is not installed"
grep -qx 'scripts/setup test bench' "$(dirname "$setup")/test" || fail "scripts/test does not install test and bench"

# Every group says why, in one line.
has_line() { grep -q -- "$1" <<< "$2"; }
has_line '^  test  *[a-z]' "$("$setup" -h)" || fail "-h does not list the groups"

# Installing openssh-server: a policy-rc.d that refuses every start is in place during the
# install, and the service is disabled after it.
fakes=$work/bin
mkdir "$fakes"
log=$work/log
policy=$work/policy-rc.d
cat > "$fakes/dpkg-query" <<'FAKE'
#!/bin/sh
# Every package is installed but openssh-server.
for last; do :; done
[ "$last" = openssh-server ] || printf 'install ok installed'
FAKE
cat > "$fakes/apt-get" <<FAKE
#!/bin/sh
echo "apt-get \$*" >> "$log"
case "\$1" in install) "$policy" ssh start; echo "policy says \$?" >> "$log" ;; esac
FAKE
for tool in deb-systemd-helper systemctl update-rc.d service; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$log" > "$fakes/$tool"
done
printf '#!/bin/sh\nPATH=%s:$PATH exec "$@"\n' "$fakes" > "$fakes/sudo"
chmod +x "$fakes"/*
PATH=$fakes:$PATH PELMORA_SETUP_POLICY=$policy "$setup" test > "$work/out" ||
  fail "setup with stand-ins failed: $(cat "$work/out")"
grep -q '^apt-get install .*openssh-server' "$log" || fail "openssh-server was not installed: $(cat "$log")"
grep -qx 'policy says 101' "$log" || fail "services could start during the install: $(cat "$log")"
grep -q '^deb-systemd-helper disable ssh.service' "$log" || fail "ssh.service was not disabled: $(cat "$log")"
[ ! -e "$policy" ] || fail "the policy-rc.d made for the install was left behind"
grep -q '^setup: test, for .*openssh-server' "$work/out" || fail "setup did not say why: $(cat "$work/out")"
echo "setup test: passed"
