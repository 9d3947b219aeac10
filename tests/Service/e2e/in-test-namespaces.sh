#!/usr/bin/env bash
# in-test-namespaces.sh CMD [ARGS...]
# Runs CMD in a network namespace of its own (loopback up, nothing else) and
# a private mount namespace with an empty tmpfs over the install folder, so
# the service's fixed UI-RPC port and its fixed folder belong to this test
# alone and tests can run side by side. Needs root: exits 77 (skipped)
# without it.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the service's end-to-end tests need root for their namespaces"
  exit 77
fi
export CV_SERVICE_E2E_NS=1
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$tools/private-install-root.sh" "$@"
