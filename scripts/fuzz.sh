#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ against the library sources (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time, at most four at once.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]    default: 60 seconds, every target
# Each target keeps its corpus in build-fuzz/corpus/TARGET; a finding lands in build-fuzz/artifacts/TARGET/ and
# makes the script fail. Not part of CI: run it by hand.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

seconds=${1:-60}
shift || true
build=$QUORLIX_ROOT/build-fuzz
jobs=${QUORLIX_FUZZ_JOBS:-4}
compile_jobs=${QUORLIX_JOBS:-8}

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  quorlix_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  quorlix_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang
fi
quorlix_setup
# The engine from the cache that cmake/sqlcipher.cmake would choose: QUORLIX_DEPS_DIR, ~/.cache/quorlix-deps
# when it exists as a writable folder or can be made, or else a folder of this build tree.
if [[ -z ${QUORLIX_DEPS_DIR:-} ]]; then
  QUORLIX_DEPS_DIR=$build/_deps
  if [[ ${HOME:-} == /* ]]; then
    for dir in "$HOME/.cache/quorlix-deps" "$HOME/.cache" "$HOME"; do
      if [[ -e $dir ]]; then
        [[ -d $dir && -w $dir ]] && QUORLIX_DEPS_DIR=$HOME/.cache/quorlix-deps
        break
      fi
    done
  fi
  [[ $QUORLIX_DEPS_DIR == "$build/_deps" ]] &&
    echo "fuzz: HOME is unset or not writable: the dependency cache is $build/_deps, in the build tree" >&2
  export QUORLIX_DEPS_DIR
fi
bash "$QUORLIX_ROOT/third_party/fetch_sqlcipher.sh"
sqlcipher=$QUORLIX_DEPS_DIR/sqlcipher-4.6.1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$QUORLIX_ROOT"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

mkdir -p "$build/obj"
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Warnings stay warnings for the library here: the test script's build (g++ with QUORLIX_WERROR) decides; the targets
# must be clean.
cxxflags=(-std=c++17 -O1 -g "${sanitize[@]}" -fsanitize=fuzzer-no-link -Wall -Wextra
          -DSQLITE_HAS_CODEC -I"$QUORLIX_ROOT/include" -I"$QUORLIX_ROOT/platform" -I"$QUORLIX_ROOT"
          -isystem "$sqlcipher")
# The defines of cmake/sqlcipher.cmake. The engine itself gets no coverage feedback: the targets are about the
# library's code, and the engine's own fuzzing is not ours to repeat.
sqlflags=(-O1 -g -fsanitize=address -fno-omit-frame-pointer -w
          -DSQLITE_HAS_CODEC -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -DSQLCIPHER_OMIT_DEFAULT_LOGGING
          -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_OS_UNIX=1 -DNDEBUG -DHAVE_USLEEP=1 -DHAVE_LOCALTIME_R=1
          -DHAVE_GMTIME_R=1 -DHAVE_FDATASYNC=1 -DHAVE_STRCHRNUL=1 -DHAVE_ISNAN=1 -DHAVE_MALLOC_H=1
          -DHAVE_MALLOC_USABLE_SIZE=1 -DHAVE_UTIME=1 -DHAVE_STDINT_H=1 -DHAVE_INTTYPES_H=1 -I"$sqlcipher")

if [[ ! -f $build/obj/sqlite3.o || $sqlcipher/sqlite3.c -nt $build/obj/sqlite3.o ]]; then
  echo "fuzz: compiling the SQLite engine (about a minute)" >&2
  clang "${sqlflags[@]}" -c "$sqlcipher/sqlite3.c" -o "$build/obj/sqlite3.o"
fi

# Library sources, compiled again when they or any header changed since.
sources=("$QUORLIX_ROOT"/platform/*.cpp "$QUORLIX_ROOT"/sqlite_access/*.cpp "$QUORLIX_ROOT"/library_store/*.cpp
         "$QUORLIX_ROOT"/library_search/*.cpp)
newest_header=$(find "$QUORLIX_ROOT"/include "$QUORLIX_ROOT"/platform "$QUORLIX_ROOT"/sqlite_access \
                     "$QUORLIX_ROOT"/library_store "$QUORLIX_ROOT"/library_search "$QUORLIX_ROOT"/fuzz -name '*.h' \
                     -printf '%T@\n' | sort -n | tail -1)
compile_list=()
objects=()
for src in "${sources[@]}"; do
  rel=${src#"$QUORLIX_ROOT"/}
  obj=$build/obj/${rel//\//_}.o
  objects+=("$obj")
  if [[ ! -f $obj || $src -nt $obj ]] || (($(stat -c %Y "$obj") < ${newest_header%.*})); then
    compile_list+=("$src=$obj")
  fi
done
if ((${#compile_list[@]} > 0)); then
  echo "fuzz: compiling ${#compile_list[@]} library sources" >&2
  printf '%s\n' "${compile_list[@]}" |
    xargs -P "$compile_jobs" -I{} sh -c 'src=${1%%=*}; obj=${1#*=}; shift; exec clang++ "$@" -c "$src" -o "$obj"' \
      _ {} "${cxxflags[@]}"
fi

for t in "${targets[@]}"; do
  echo "fuzz: building $t" >&2
  clang++ "${cxxflags[@]}" -Werror -fsanitize=fuzzer -c "$QUORLIX_ROOT/fuzz/$t.cpp" -o "$build/obj/$t.o"
  clang++ "${sanitize[@]}" -fsanitize=fuzzer "$build/obj/$t.o" "${objects[@]}" "$build/obj/sqlite3.o" \
    -lcrypto -lpthread -ldl -lm -o "$build/$t"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local t=$1
  rm -rf "$build/artifacts/$t"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local seeds=()
  [[ -d $QUORLIX_ROOT/fuzz/seeds/$t ]] && seeds=("$QUORLIX_ROOT/fuzz/seeds/$t")
  if "$build/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "${seeds[@]}" >"$build/$t.log" 2>&1; then
    echo "ok" >"$build/$t.status"
  else
    echo "FINDING" >"$build/$t.status"
  fi
}
export -f run_one
export build seconds QUORLIX_ROOT
echo "fuzz: running ${#targets[@]} targets for ${seconds}s each, $jobs at once" >&2
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

status=0
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | head -1 | grep -o '[0-9]*$' || echo "?")
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  result=$(cat "$build/$t.status")
  printf '%-24s %-8s %12s executions, corpus %s inputs\n' "$t" "$result" "$runs" "$corpus"
  if [[ $result != ok ]]; then
    status=1
    echo "  log: $build/$t.log; inputs: $(ls "$build/artifacts/$t")"
  fi
done
exit "$status"
