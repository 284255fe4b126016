#!/usr/bin/env bash
# Builds Release and runs every benchmark; each program ends with its table of the library's times beside their
# plain-SQLite floors and, for the searches, the in-memory bound (both ratios side by side), and the digests of
# the hits.
#   bash scripts/bench.sh [max-spectra]   e.g. 100000 for a quick run; default 1000000 (libraries generated once,
#                                         about 7 GB; the bound of the 1,000,000-spectrum library holds 1.6 GB)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build=$QUORLIX_ROOT/build
quorlix_setup
cmake -S "$QUORLIX_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"${QUORLIX_JOBS:-8}"
export QUORLIX_BENCH_MAX_SPECTRA=${1:-1000000}
for program in spectrum_bench index_search_bench similarity_bench scoring_bench; do
  echo "==== $program"
  "$build/bench/$program"
done
