#!/usr/bin/env bash
# The service's process tests beside a service that already runs on the host.
# A process-id namespace of this test's own stands for the host, and a
# process named qvservice runs in it: a service started there ends at once
# with -2, as it would beside an installed one. Run through scripts/isolate,
# as scripts/test runs them, the process tests pass all the same.
#
# While the stand-in runs, this test holds the lock that every test which
# starts the service holds (tests/common/ServicePortLock.h): the namespaces of
# a machine's other test runs may see the stand-in's name, and wait rather
# than fail. The process tests inside take a lock of their own instead.
#
#   isolate_test.sh SERVICE PROCESS_TESTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--host" ]; then
  [ $# -eq 2 ] || { echo "usage: isolate_test.sh SERVICE PROCESS_TESTS" >&2; exit 2; }
  lock="${TMPDIR:-/tmp}/qvservice-test-port-4502.lock"
  exec flock "$lock" unshare --pid --fork --mount-proc --kill-child "$0" --host "$@"
fi
service=$2
tests=$3

fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
# The namespace's first process: everything else here ends with it.
trap 'rm -rf "$work"' EXIT
ln -s "$(command -v sleep)" "$work/qvservice"
"$work/qvservice" 600 &
standIn=$!
# Its exec may come late on a busy machine; a minute at most.
for _ in $(seq 600); do
  [ "$(cat "/proc/$standIn/comm" 2>/dev/null)" = qvservice ] && break
  sleep 0.1
done
[ "$(cat "/proc/$standIn/comm")" = qvservice ] || fail "the stand-in does not run as qvservice"

# Without a namespace of its own, the service sees the stand-in and ends.
mkdir "$work/root"
status=0
QVSERVICE_ROOT=$work/root timeout 120 "$service" || status=$?
[ "$status" -eq 254 ] || fail "beside the stand-in the service ended with $status, not 254 (-2)"

mkdir "$work/tmp"
TMPDIR=$work/tmp "$here/../../scripts/isolate" "$tests" || fail "the process tests failed beside the stand-in"
kill "$standIn"
echo "the process tests passed beside a running qvservice"
