#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a packager or an
# administrator without root would, and checks the tree: the service in sbin,
# the client in bin, the README in the documentation folder, the systemd unit
# in the system unit folder naming the installed service and the README. Then
# `systemd-analyze verify` checks the unit and `systemd-analyze security`
# measures its exposure (at most 5.6), when the tool is there.
set -euo pipefail
build=$1
prefix=/usr/local
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$stage.log" 2>&1 || { cat "$stage.log"; rm -f "$stage.log"; fail "cmake --install"; }
rm -f "$stage.log"

root=$stage$prefix
unit=$root/lib/systemd/system/qvservice.service
[ -x "$root/sbin/qvservice" ] || fail "no executable $prefix/sbin/qvservice"
[ -x "$root/bin/qvclient" ] || fail "no executable $prefix/bin/qvclient"
[ -f "$unit" ] || fail "no unit $prefix/lib/systemd/system/qvservice.service"
found=$(cd "$stage" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
expected="./usr/local/bin/qvclient ./usr/local/lib/systemd/system/qvservice.service ./usr/local/sbin/qvservice ./usr/local/share/doc/qvservice/README.md "
[ "$found" = "$expected" ] || fail "installed tree is: $found"

grep -qx "ExecStart=$prefix/sbin/qvservice" "$unit" || fail "ExecStart does not name $prefix/sbin/qvservice"
grep -qx "Type=notify" "$unit" || fail "not Type=notify"
grep -qx "Documentation=file:$prefix/share/doc/qvservice/README.md" "$unit" || fail "Documentation does not name the installed README"
grep -qx "Restart=on-failure" "$unit" || fail "no Restart=on-failure"
grep -qx "RestartPreventExitStatus=254" "$unit" || fail "a second instance (exit -2) would restart in a loop"
grep -qx "StateDirectory=qvservice" "$unit" || fail "no StateDirectory"
# Template markers are @NAME@; the system-call groups (@clock, ...) are not.
if grep -qE "@[A-Z_]+@" "$unit"; then fail "unsubstituted template text in the unit"; fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze verify (systemd-analyze is not installed)"
  echo "install tree checked"
  exit 0
fi
# The host's own units (the targets ours is ordered after) are there; the
# installed program is not, so a copy of the unit whose ExecStart names the
# staged program is verified.
mkdir "$stage/verify"
sed "s|^ExecStart=$prefix/sbin/qvservice|ExecStart=$root/sbin/qvservice|" "$unit" >"$stage/verify/qvservice.service"
out=$(systemd-analyze verify "$stage/verify/qvservice.service" 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
if [ -n "$out" ]; then echo "$out"; fail "systemd-analyze verify reported on the unit"; fi
# The exposure of the unit file alone, as systemd rates its sandboxing.
out=$(systemd-analyze security --offline=true "$stage/verify/qvservice.service" 2>&1) || { echo "$out"; fail "systemd-analyze security"; }
exposure=$(printf '%s\n' "$out" | sed -n 's/^.*Overall exposure level for qvservice.service: \([0-9][0-9.]*\).*$/\1/p')
[ -n "$exposure" ] || { echo "$out"; fail "systemd-analyze security gave no exposure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 5.6) }' || { echo "$out"; fail "exposure $exposure is over 5.6"; }
echo "install tree and unit verified (exposure $exposure)"
