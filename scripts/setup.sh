#!/usr/bin/env bash
# Installs the Debian packages the build needs (only when some are missing); CMake's configure then generates
# the SQLCipher amalgamation into its cache (cmake/sqlcipher.cmake). Runs as root, or through sudo otherwise.
# Sourced by the other scripts; may also run on its own.
set -euo pipefail

QUORLIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORLIX_PACKAGES=(
  build-essential cmake g++ pkg-config binutils make
  libssl-dev tcl
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 libsqlite3-0
  tzdata locales
  ca-certificates debian-archive-keyring apt util-linux
)

quorlix_as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  else
    sudo "$@"
  fi
}

quorlix_install_packages() {
  local missing=() pkg
  for pkg in "${QUORLIX_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} > 0)); then
    echo "setup: installing ${missing[*]}" >&2
    quorlix_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    quorlix_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

quorlix_setup() {
  quorlix_install_packages
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  quorlix_setup
fi
