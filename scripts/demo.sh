#!/usr/bin/env bash
# Installs what is missing, builds the library and the demo host (Release, build/) and runs the demo.
# Arguments are passed to the demo host.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build=$QUORLIX_ROOT/build
quorlix_setup
cmake -S "$QUORLIX_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target demo_host -j"${QUORLIX_JOBS:-8}"
exec "$build/examples/demo_host" "$@"
