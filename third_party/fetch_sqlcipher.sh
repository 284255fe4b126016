#!/usr/bin/env bash
# Makes the SQLCipher 4.6.1 amalgamation (sqlite3.c, sqlite3.h) with the package's licence notice (LICENSE.md, which
# has to ship with every binary the amalgamation is compiled into) in $QUORLIX_DEPS_DIR/sqlcipher-4.6.1, outside
# the repository. The source is the first of:
#   1. that folder, generated before: nothing to do;
#   2. the tarball that QUORLIX_SQLCIPHER_TARBALL names, at any path and under any name: SQLCipher 4.6.1's
#      orig.tar.gz as Debian ships it (sqlcipher_4.6.1.orig.tar.gz), for a build without the network;
#   3. Debian trixie's source package sqlcipher 4.6.1, downloaded by apt from the Debian mirror that the machine's
#      own apt sources name; its orig.tar.gz is kept in $QUORLIX_DEPS_DIR, where route 2 can take it later.
# Every tarball must have the pinned SHA-256. Progress goes to standard output; a failure ends with one line on
# standard error that says what is missing. Needs a C compiler, tclsh (Debian tcl), libssl-dev, and apt-get for
# route 3. Safe to run concurrently and repeatedly.
set -euo pipefail

VERSION=4.6.1
SUITE=trixie
ORIG=sqlcipher_$VERSION.orig.tar.gz
ORIG_SHA256=d8f9afcbc2f4b55e316ca4ada4425daf3d0b4aab25f45e11a802ae422b9f53a3

DEPS_DIR=${QUORLIX_DEPS_DIR:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/quorlix-deps}
OUT=$DEPS_DIR/sqlcipher-$VERSION

say() { echo "sqlcipher: $*"; }
fail() {
  echo "sqlcipher: $*" >&2
  exit 1
}
have_amalgamation() { [[ -s $OUT/sqlite3.c && -s $OUT/sqlite3.h ]]; }
done_already() { have_amalgamation && [[ -s $OUT/LICENSE.md ]]; }
pinned() { echo "$ORIG_SHA256  $1" | sha256sum --check --status; }

done_already && exit 0
mkdir -p "$DEPS_DIR"
exec 9>"$DEPS_DIR/.sqlcipher-$VERSION.lock"
flock 9
done_already && exit 0

WORK=$(mktemp -d "$DEPS_DIR/.sqlcipher-work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The Debian mirror this machine's apt already uses; without one there is no apt route (no host is picked here).
machine_mirror() {
  local uri
  uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
    /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [[ -z $uri ]]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' \
      /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "$uri"
}

# apt's first complaint in its log, without its tag and the address it failed on.
apt_complaint() {
  local line
  line=$(grep -m1 -E '^(E|W):' "$1" | sed -E 's/^(E|W): *//; s/^Failed to fetch [^ ]+ +//' || true)
  echo "${line:-apt gave no reason}"
}

# Route 3. On success sets TARBALL; otherwise sets WHY_NOT to why the route could not be taken.
TARBALL=
WHY_NOT=
download_with_apt() {
  local uri apt=$WORK/apt log=$WORK/apt.log
  uri=$(machine_mirror)
  if [[ -z $uri ]]; then
    WHY_NOT="the machine's apt sources name no Debian mirror"
    return 1
  fi
  if ! command -v apt-get >/dev/null; then
    WHY_NOT="apt-get is not installed"
    return 1
  fi
  # A private source list and state: the machine's apt configuration is not touched.
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $SUITE main" >"$apt/sources.list"
  local opts=(
    -o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=-"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=root"
    -q
  )
  say "downloading Debian's source package sqlcipher $VERSION from $uri (about 30 MB, a few seconds)"
  # apt's own notices (among them its advice to clone the packaging repository) stay in the log.
  apt-get "${opts[@]}" update >"$log" 2>&1 || true
  if ! compgen -G "$apt/lists/*_Sources*" >/dev/null; then
    WHY_NOT="apt could not download the $SUITE source index from $uri ($(apt_complaint "$log"))"
    return 1
  fi
  # Any Debian revision of $VERSION carries the same orig tarball; only that tarball is used.
  local revision
  revision=$(apt-cache "${opts[@]}" showsrc sqlcipher 2>>"$log" | sed -n 's/^Version: //p' | grep -E "^${VERSION//./\\.}-" |
    sort -V | tail -n 1 || true)
  if [[ -z $revision ]]; then
    WHY_NOT="Debian $SUITE at $uri has no source package sqlcipher $VERSION"
    return 1
  fi
  if ! (cd "$WORK" && apt-get "${opts[@]}" source --download-only "sqlcipher=$revision" >>"$log" 2>&1); then
    WHY_NOT="apt could not download sqlcipher $revision from $uri ($(apt_complaint "$log"))"
    return 1
  fi
  pinned "$WORK/$ORIG" || fail "the $ORIG that apt downloaded from $uri has not the SHA-256 $ORIG_SHA256"
  cp "$WORK/$ORIG" "$DEPS_DIR/.$ORIG.$$"
  mv "$DEPS_DIR/.$ORIG.$$" "$DEPS_DIR/$ORIG"
  TARBALL=$WORK/$ORIG
}

if [[ -n ${QUORLIX_SQLCIPHER_TARBALL:-} ]]; then
  TARBALL=$QUORLIX_SQLCIPHER_TARBALL
  [[ -f $TARBALL ]] || fail "QUORLIX_SQLCIPHER_TARBALL names $TARBALL, which is not a file"
  pinned "$TARBALL" || fail "$TARBALL (QUORLIX_SQLCIPHER_TARBALL) is not $ORIG: its SHA-256 is not $ORIG_SHA256"
  say "source: $TARBALL"
elif ! download_with_apt; then
  fail "no source for SQLCipher $VERSION: no generated copy in $OUT, QUORLIX_SQLCIPHER_TARBALL not set, and" \
    "$WHY_NOT; set QUORLIX_SQLCIPHER_TARBALL to a local copy of $ORIG (SHA-256 $ORIG_SHA256)"
fi

# A cache generated before the notice was kept gets it from the same tarball, without generating again.
if have_amalgamation; then
  tar -xzf "$TARBALL" -C "$WORK" --strip-components=1 "sqlcipher-$VERSION/LICENSE.md"
  cp "$WORK/LICENSE.md" "$OUT/.LICENSE.md.$$"
  mv "$OUT/.LICENSE.md.$$" "$OUT/LICENSE.md"
  exit 0
fi

SRC=$WORK/src
mkdir -p "$SRC"
tar -xzf "$TARBALL" -C "$SRC" --strip-components=1

say "generating the amalgamation sqlite3.c (configure and make, about 10 s)"
(
  cd "$SRC"
  ./configure --with-crypto-lib=openssl --enable-tempstore=yes >"$WORK/configure.log" 2>&1 ||
    {
      tail -n 40 "$WORK/configure.log" >&2
      fail "configure of SQLCipher $VERSION failed (its log is above)"
    }
  make -j"$(nproc)" sqlite3.c >"$WORK/make.log" 2>&1 ||
    {
      tail -n 40 "$WORK/make.log" >&2
      fail "generating sqlite3.c failed (make's log is above)"
    }
)

# Publish atomically: a reader either sees the whole folder or none of it.
STAGE=$WORK/out
mkdir -p "$STAGE"
cp "$SRC/sqlite3.c" "$SRC/sqlite3.h" "$SRC/LICENSE.md" "$STAGE/"
[[ -f $SRC/sqlite3ext.h ]] && cp "$SRC/sqlite3ext.h" "$STAGE/"
# What configure found, kept for reference: the CMake build reproduces the defines it needs.
[[ -f $SRC/sqlite_cfg.h ]] && cp "$SRC/sqlite_cfg.h" "$STAGE/configure-sqlite_cfg.h"
grep -E '^(CFLAGS|TCC|DEFS|OPT_FEATURE_FLAGS|TEMP_STORE|TLIBS|LIBS|THREADLIB) *\+?=' "$SRC/Makefile" >"$STAGE/configure-flags.txt" || true
rm -rf "$OUT"
mv "$STAGE" "$OUT"
say "generated $OUT"
