#!/usr/bin/env bash
# Builds corvena-httpd and the plug-in (build/example) and serves the
# example media with examples/corvena.conf on http://127.0.0.1:8080/.
# On Debian 12 it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(cmake ninja-build g++ libboost-dev libgtest-dev ffmpeg)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="$root/build/example"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVENA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target corvena-httpd mod_corvena

if [ ! -f "$root/examples/media/sample.mp4" ] && [ -x "$root/examples/media/make_sample.sh" ]; then
  echo "Making the example media"
  "$root/examples/media/make_sample.sh"
fi

config="$root/examples/corvena.conf"
"$build/host/corvena-httpd" --config "$config" --test

echo
echo "Serving examples/media on http://127.0.0.1:8080/"
echo "  the player page:    http://127.0.0.1:8080/  (seek bar reloads the video as a cut)"
echo "  whole file:         http://127.0.0.1:8080/sample.mp4"
echo "  from second 10 on:  http://127.0.0.1:8080/sample.mp4?start=10"
echo "  FLV from a byte:    http://127.0.0.1:8080/sample.flv?start=1000"
echo "Press Ctrl-C to stop."
exec "$build/host/corvena-httpd" --config "$config"
