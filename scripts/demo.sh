#!/usr/bin/env bash
# Installs what is missing, builds the library and the demo hosts (Release, build/) and runs the C++ demo, then
# the C demo; fails when either fails. Arguments (a library file path) are passed to both.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build=$QUORLIX_ROOT/build
quorlix_setup
cmake -S "$QUORLIX_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target demo_host demo_c_host -j"${QUORLIX_JOBS:-8}"
status=0
"$build/examples/demo_host" "$@" || status=$?
echo
"$build/examples/demo_c_host" "$@" || status=$?
exit "$status"
