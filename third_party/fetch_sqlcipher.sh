#!/usr/bin/env bash
# Makes the SQLCipher 4.6.1 amalgamation (sqlite3.c, sqlite3.h) with the package's licence notice (LICENSE.md, which
# has to ship with every binary the amalgamation is compiled into) in $QUORLIX_DEPS_DIR/sqlcipher-4.6.1, outside
# the repository. The source is the first of:
#   1. the unpacked source folder that QUORLIX_SQLCIPHER_SOURCE_DIR names (SQLCipher 4.6.1's orig.tar.gz as a
#      packager's unpack leaves it): it must hold exactly the tarball's files, each with the SHA-256 that
#      sqlcipher-4.6.1.sha256 beside this script lists, no file missing and none more;
#   2. the tarball that QUORLIX_SQLCIPHER_TARBALL names, at any path and under any name: SQLCipher 4.6.1's
#      orig.tar.gz as Debian ships it (sqlcipher_4.6.1.orig.tar.gz), with the pinned SHA-256;
#   3. with neither named: the folder, generated before from whatever source;
#   4. Debian trixie's source package sqlcipher 4.6.1, downloaded by apt from the Debian mirror that the machine's
#      own apt sources name; its orig.tar.gz is kept in $QUORLIX_DEPS_DIR, where route 2 can take it later.
# A named source is checked on every run, also when the folder is generated already. The folder records the
# checksum of the source it was generated from (its file "source"): a folder from another source is generated
# again, and when that gives the same files they are left untouched, so that builds do not compile them again.
# Progress goes to standard output; a failure ends with one line on standard error that says what is missing
# or which file differs. Needs a C compiler, tclsh (Debian tcl), libssl-dev, flock, and apt-get for route 4.
# Safe to run concurrently and repeatedly.
#   bash fetch_sqlcipher.sh --manifest TARBALL   prints the listing of the pinned tarball's files (how
#                                                sqlcipher-4.6.1.sha256 is made)
set -euo pipefail

VERSION=4.6.1
SUITE=trixie
ORIG=sqlcipher_$VERSION.orig.tar.gz
ORIG_SHA256=d8f9afcbc2f4b55e316ca4ada4425daf3d0b4aab25f45e11a802ae422b9f53a3
MANIFEST=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sqlcipher-$VERSION.sha256

say() { echo "sqlcipher: $*"; }
fail() {
  echo "sqlcipher: $*" >&2
  exit 1
}
pinned() { echo "$ORIG_SHA256  $1" | sha256sum --check --status; }

# "SHA-256  path" for everything below folder $1 but folders, sorted by path, as sha256sum writes it; what is
# not a regular file gets a checksum that no file has.
listing() {
  (
    cd "$1"
    find . -type f -printf '%P\0' | xargs -0 -r -P "$(nproc)" -n 256 sha256sum 2>/dev/null
    find . ! -type f ! -type d -printf 'not-a-regular-file  %P\n'
  ) | LC_ALL=C sort -t ' ' -k 3
}

# How folder $1 first differs from the manifest, in the order of the paths; nothing when it does not. The
# whole listing is read: a reader that stopped early would fail the pipeline.
first_difference() {
  local path_first='s/^([^ ]+)  (.*)$/\2\t\1/'
  LC_ALL=C join -t $'\t' -a 1 -a 2 -e none -o 0,1.2,2.2 <(sed -E "$path_first" "$MANIFEST") \
    <(listing "$1" | sed -E "$path_first") |
    awk -F '\t' -v orig="$ORIG" '!found && $2 != $3 {
      found = 1
      if ($2 == "none") print "it has a file " $1 " that " orig " has not"
      else if ($3 == "none") print "its file " $1 " is missing"
      else if ($3 == "not-a-regular-file") print "its " $1 " is not a regular file"
      else print "its file " $1 " differs"
    }'
}

if [[ ${1:-} == --manifest ]]; then
  [[ -f ${2:-} ]] && pinned "$2" || fail "--manifest takes $ORIG (SHA-256 $ORIG_SHA256)"
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  tar -xzf "$2" -C "$unpacked" --strip-components=1
  listing "$unpacked"
  exit 0
fi

if [[ -n ${QUORLIX_DEPS_DIR:-} ]]; then
  DEPS_DIR=$QUORLIX_DEPS_DIR
elif [[ -n ${HOME:-} && -d $HOME && -w $HOME ]]; then
  DEPS_DIR=$HOME/.cache/quorlix-deps
else
  fail "HOME is unset or not a writable folder: set QUORLIX_DEPS_DIR to the cache folder"
fi
OUT=$DEPS_DIR/sqlcipher-$VERSION

# The named source, checked before anything else; RECORD is what a folder generated from it records.
FOLDER=
TARBALL=
RECORD=
if [[ -n ${QUORLIX_SQLCIPHER_SOURCE_DIR:-} && -n ${QUORLIX_SQLCIPHER_TARBALL:-} ]]; then
  fail "QUORLIX_SQLCIPHER_SOURCE_DIR and QUORLIX_SQLCIPHER_TARBALL are both set: name one source"
elif [[ -n ${QUORLIX_SQLCIPHER_SOURCE_DIR:-} ]]; then
  FOLDER=$QUORLIX_SQLCIPHER_SOURCE_DIR
  [[ -d $FOLDER ]] || fail "QUORLIX_SQLCIPHER_SOURCE_DIR names $FOLDER, which is not a folder"
  difference=$(first_difference "$FOLDER")
  if [[ -n $difference ]]; then
    [[ -f $FOLDER/sqlcipher-$VERSION/configure ]] && difference+=" (it holds sqlcipher-$VERSION/: name that folder)"
    fail "$FOLDER (QUORLIX_SQLCIPHER_SOURCE_DIR) is not SQLCipher $VERSION as $ORIG holds it: $difference"
  fi
  RECORD="folder $(sha256sum <"$MANIFEST" | cut -d ' ' -f 1)"
elif [[ -n ${QUORLIX_SQLCIPHER_TARBALL:-} ]]; then
  TARBALL=$QUORLIX_SQLCIPHER_TARBALL
  [[ -f $TARBALL ]] || fail "QUORLIX_SQLCIPHER_TARBALL names $TARBALL, which is not a file"
  pinned "$TARBALL" || fail "$TARBALL (QUORLIX_SQLCIPHER_TARBALL) is not $ORIG: its SHA-256 is not $ORIG_SHA256"
  RECORD="tarball $ORIG_SHA256"
fi

have_amalgamation() { [[ -s $OUT/sqlite3.c && -s $OUT/sqlite3.h ]]; }
from_named_source() { [[ -z $RECORD || $(cat "$OUT/source" 2>/dev/null) == "$RECORD" ]]; }
done_already() { have_amalgamation && [[ -s $OUT/LICENSE.md ]] && from_named_source; }

done_already && exit 0
mkdir -p "$DEPS_DIR" 2>/dev/null || fail "cannot create the cache folder $DEPS_DIR (QUORLIX_DEPS_DIR)"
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

# Route 4. On success sets TARBALL; otherwise sets WHY_NOT to why the route could not be taken.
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
  RECORD="tarball $ORIG_SHA256"
}

if [[ -n $FOLDER ]]; then
  say "source: $FOLDER"
elif [[ -n $TARBALL ]]; then
  say "source: $TARBALL"
elif ! download_with_apt; then
  fail "no source for SQLCipher $VERSION: no generated copy in $OUT, neither QUORLIX_SQLCIPHER_SOURCE_DIR nor" \
    "QUORLIX_SQLCIPHER_TARBALL set, and $WHY_NOT; set QUORLIX_SQLCIPHER_TARBALL to a local copy of $ORIG" \
    "(SHA-256 $ORIG_SHA256)"
fi

# Copies the source's file $1 (all of it when $1 is empty) into folder $2.
unpack() {
  if [[ -n $FOLDER ]]; then
    cp -R --preserve=mode,timestamps "$FOLDER/${1:-.}" "$2/"
  else
    tar -xzf "$TARBALL" -C "$2" --strip-components=1 ${1:+"sqlcipher-$VERSION/$1"}
  fi
}

# A folder generated from this source before its notice was kept gets the notice, without generating again.
if have_amalgamation && from_named_source; then
  unpack LICENSE.md "$WORK"
  cp "$WORK/LICENSE.md" "$OUT/.LICENSE.md.$$"
  mv "$OUT/.LICENSE.md.$$" "$OUT/LICENSE.md"
  exit 0
fi

SRC=$WORK/src
mkdir -p "$SRC"
unpack "" "$SRC"

say "generating the amalgamation sqlite3.c (configure and make, about 10 s)"
(
  cd "$SRC"
  # Through sh: an unpacked folder may have lost the script's executable bit.
  sh ./configure --with-crypto-lib=openssl --enable-tempstore=yes >"$WORK/configure.log" 2>&1 ||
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
echo "$RECORD" >"$STAGE/source"
if [[ -d $OUT ]] && diff -rq -x source "$STAGE" "$OUT" >/dev/null 2>&1; then
  cp "$STAGE/source" "$OUT/.source.$$"
  mv "$OUT/.source.$$" "$OUT/source"
  say "generated $OUT again: the same files as before"
else
  rm -rf "$OUT"
  mv "$STAGE" "$OUT"
  say "generated $OUT"
fi
