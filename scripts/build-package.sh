#!/usr/bin/env bash
# Builds the Debian package of corvena-httpd and the corvena command line
# for installing under /usr with its configuration in /etc:
#   scripts/build-package.sh [BUILD-DIR]    (default build/package)
# The package lands in BUILD-DIR/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVENA_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
# Only what the package holds.
cmake --build "$dir" -j "$jobs" --target corvena-httpd corvena_cli mod_corvena
(cd "$dir" && cpack -G DEB -B packages)
ls "$dir"/packages/*.deb
