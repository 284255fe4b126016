#!/usr/bin/env bash
# Installs what is missing, builds the library and the demo hosts (Release, build/) and runs the C++ demo, then
# the C demo; fails when either fails.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bash scripts/demo.sh [LIBRARY_FILE]

Installs the missing Debian packages, builds the library and the two demo hosts in build/ and runs them:
  the C++ demo creates a keyed (encrypted) library file, stores five reference spectra, reads them back and
    identifies a measured spectrum with the similarity search;
  the C demo (the README's example) creates a plain library file, adds one spectrum, searches it with a
    measured spectrum and reads the top hit.
Both search scores run from 0 to 100. Each demo creates its file in the current folder (demo_library.vtl and
demo_c_library.vtl, or LIBRARY_FILE for both) and removes it at the end; a file that exists already is refused.
USAGE
}

case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    usage >&2
    exit 2
    ;;
esac
if (($# > 1)); then
  usage >&2
  exit 2
fi

# Refused before the build: the demos make their file and remove it, and would not touch one that exists.
files=("$@")
((${#files[@]} > 0)) || files=(demo_library.vtl demo_c_library.vtl)
for file in "${files[@]}"; do
  if [[ -e $file || -L $file ]]; then
    echo "demo: $file exists: name a new file, which the demos make and remove" >&2
    exit 2
  fi
done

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
