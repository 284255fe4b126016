#!/usr/bin/env bash
# Builds the SQLCipher 4.6.1 amalgamation (sqlite3.c, sqlite3.h) from Debian trixie's source
# package into a cache folder outside the repository, with the package's licence notice (LICENSE.md),
# which has to ship with every binary the amalgamation is compiled into. Prints the output folder on success.
# Needs apt-get, a C compiler, tclsh (Debian tcl) and libssl-dev. Safe to run concurrently and repeatedly.
set -euo pipefail

VERSION=4.6.1
DEB_VERSION=4.6.1-2
ORIG_SHA256=d8f9afcbc2f4b55e316ca4ada4425daf3d0b4aab25f45e11a802ae422b9f53a3

DEPS_DIR=${QUORLIX_DEPS_DIR:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/quorlix-deps}
OUT=$DEPS_DIR/sqlcipher-$VERSION

have_amalgamation() { [[ -s $OUT/sqlite3.c && -s $OUT/sqlite3.h ]]; }
done_already() { have_amalgamation && [[ -s $OUT/LICENSE.md ]]; }

if done_already; then
  echo "$OUT"
  exit 0
fi

mkdir -p "$DEPS_DIR"
exec 9>"$DEPS_DIR/.sqlcipher-$VERSION.lock"
flock 9
if done_already; then
  echo "$OUT"
  exit 0
fi

WORK=$(mktemp -d "$DEPS_DIR/.sqlcipher-work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The mirror this machine already uses, so that no host name is hard-coded here.
URI=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
  /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
if [[ -z $URI ]]; then
  URI=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' \
    /etc/apt/sources.list 2>/dev/null || true)
fi
URI=${URI:-http://deb.debian.org/debian}

APT=$WORK/apt
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $URI trixie main" >"$APT/sources.list"
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::Cache=$APT/cache"
  -o "APT::Sandbox::User=root"
  -q
)

echo "sqlcipher: fetching source package $DEB_VERSION from $URI" >&2
apt-get "${APT_OPTS[@]}" update >&2
(cd "$WORK" && apt-get "${APT_OPTS[@]}" source --download-only "sqlcipher=$DEB_VERSION" >&2)

TARBALL=$WORK/sqlcipher_$VERSION.orig.tar.gz
echo "$ORIG_SHA256  $TARBALL" | sha256sum --check --status || {
  echo "sqlcipher: checksum mismatch for $(basename "$TARBALL")" >&2
  exit 1
}

# A cache generated before the notice was kept gets it from the same tarball, without generating again.
if have_amalgamation; then
  tar -xzf "$TARBALL" -C "$WORK" --strip-components=1 "sqlcipher-$VERSION/LICENSE.md"
  cp "$WORK/LICENSE.md" "$OUT/.LICENSE.md.$$"
  mv "$OUT/.LICENSE.md.$$" "$OUT/LICENSE.md"
  echo "$OUT"
  exit 0
fi

SRC=$WORK/src
mkdir -p "$SRC"
tar -xzf "$TARBALL" -C "$SRC" --strip-components=1

echo "sqlcipher: generating the amalgamation" >&2
(
  cd "$SRC"
  ./configure --with-crypto-lib=openssl --enable-tempstore=yes >"$WORK/configure.log" 2>&1 \
    || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
  make -j"$(nproc)" sqlite3.c >"$WORK/make.log" 2>&1 || { tail -n 40 "$WORK/make.log" >&2; exit 1; }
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
echo "$OUT"
