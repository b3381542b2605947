#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where any is missing: the
# compilers, CMake and Ninja, the SQLite, OpenSSL and libpq libraries, GoogleTest, Google
# Benchmark, clang-format and clang-tidy (CI's checks), the PostgreSQL server the tests start a
# throwaway copy of, and what the tests use (openssl for its certificate; dpkg-dev for the
# Debian package, pkgconf, groff for the manual pages, binutils).
# Prints nothing when everything is there. Run as root, or as a user who may use sudo.
set -euo pipefail

readonly packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy
  libsqlite3-dev libssl-dev libpq-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql
  dpkg-dev pkgconf groff-base binutils
)

case "${1:-}" in
  -h | --help)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    echo "Packages: ${packages[*]}"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: install-deps.sh [--help]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$package")
done
[[ ${#missing[@]} -gt 0 ]] || exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing ${missing[*]}; install them as root (apt-get install ...)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
