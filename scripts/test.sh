#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   bash scripts/test.sh              Release build in build/
#   bash scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   bash scripts/test.sh --threads    ThreadSanitizer build in build-tsan/, the tests of objects on several threads
#                                     (the only tests that build defines)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build=$QUORLIX_ROOT/build
options=(-DCMAKE_BUILD_TYPE=Release -DQUORLIX_WERROR=ON)
case ${1:-} in
  "") ;;
  --sanitize)
    build=$QUORLIX_ROOT/build-asan
    # Benchmarks mean nothing under the sanitizers; skipping them saves build time.
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIX_SANITIZE=ON -DQUORLIX_BUILD_BENCH=OFF -DQUORLIX_WERROR=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --threads)
    build=$QUORLIX_ROOT/build-tsan
    # -O1, which ThreadSanitizer's own documentation suggests, compiles the instrumented engine in half the time
    # of -O2 and keeps every memory access that the race detection watches.
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIX_THREAD_SANITIZE=ON -DQUORLIX_BUILD_BENCH=OFF
      -DQUORLIX_BUILD_EXAMPLES=OFF -DQUORLIX_WERROR=ON
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG")
    export TSAN_OPTIONS="halt_on_error=1 suppressions=$QUORLIX_ROOT/tests/tsan.supp"
    targets=(--target quorlix_thread_tests)
    ;;
  *)
    echo "usage: bash scripts/test.sh [--sanitize | --threads]" >&2
    exit 2
    ;;
esac
jobs=${QUORLIX_JOBS:-8}

quorlix_setup
cmake -S "$QUORLIX_ROOT" -B "$build" "${options[@]}"
cmake --build "$build" -j"$jobs" ${targets[@]+"${targets[@]}"}
ctest --test-dir "$build" --output-on-failure -j"$jobs"
