#!/usr/bin/env bash
# private-install-root.sh CMD [ARGS...]
# Runs CMD in a private mount namespace with an empty tmpfs over the fixed
# install folder, so a test can write Feature.ini, Log.ini and the XML files
# there without touching the machine's real folder. Needs root.
set -euo pipefail
folder=/usr/local/KestaNetworkSystems/Corvantis
exec unshare -m --propagation private bash -c '
  set -e
  folder=$1; shift
  if [ -d "$folder" ]; then
    mount -t tmpfs -o mode=0755 cvtest "$folder"
  else
    # The folder does not exist here: lay a tmpfs over /usr/local and make it.
    mount -t tmpfs -o mode=0755 cvtest /usr/local
    mkdir -p "$folder"
  fi
  exec "$@"
' private-install-root "$folder" "$@"
