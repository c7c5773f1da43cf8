#!/bin/bash
# The install layout (cmake --install into a scratch prefix: the server
# finds its plug-in there by itself) and the Debian package: built by
# scripts/build-package.sh, its contents checked, installed,
# "corvena-httpd --test" run with the installed configuration, the unit
# verified, and removed again. The package steps need root and dpkg;
# without them they are skipped.
set -u

BUILD="${CORVENA_BUILD:?}"
[ -x "$BUILD/host/corvena-httpd" ] && [ -f "$BUILD/host/mod_corvena.so" ] || { echo "server not built"; exit 77; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvena_package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
  exit 0
}

# ---- cmake --install -------------------------------------------------------
cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 || fail "cmake --install: $(tail -3 "$WORK/install.log")"
for f in bin/corvena-httpd bin/corvena lib/corvena/mod_corvena.so etc/corvena/corvena.conf \
  etc/logrotate.d/corvena-httpd lib/systemd/system/corvena-httpd.service share/man/man8/corvena-httpd.8 \
  share/man/man1/corvena.1 share/man/man5/corvena.conf.5 share/corvena/htdocs/index.html; do
  [ -f "$WORK/prefix/$f" ] || fail "cmake --install puts $f in place"
done
mkdir -p "$WORK/docs"
printf 'server.document-root = "%s"\nserver.modules = ( "corvena" )\ncorvena.extensions = ( ".mp4" )\n' \
  "$WORK/docs" >"$WORK/plugin.conf"
"$WORK/prefix/bin/corvena-httpd" --test --config "$WORK/plugin.conf" >"$WORK/out" 2>&1 ||
  fail "the installed server finds lib/corvena/mod_corvena.so by itself: $(cat "$WORK/out")"
grep -q '^ExecReload=/bin/kill -USR1 \$MAINPID$' "$WORK/prefix/lib/systemd/system/corvena-httpd.service" ||
  fail "the unit reloads with SIGUSR1"
grep -q 'kill .*--signal=HUP corvena-httpd' "$WORK/prefix/etc/logrotate.d/corvena-httpd" || fail "logrotate sends SIGHUP"

# ---- the Debian package ----------------------------------------------------
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v cpack >/dev/null ||
  ! command -v dpkg-shlibdeps >/dev/null; then
  echo "skipping the package: needs root, dpkg, dpkg-dev and cpack"
  finish
fi
# The package is built from the sources in a tree of its own, the same for
# every build of the tests: the sanitizer build leaves it to the other one.
if [ "${CORVENA_SANITIZED:-0}" = 1 ]; then
  echo "skipping the package in the sanitizer build: it is built and checked once, by the plain build"
  finish
fi
# One package test at a time on this machine: it installs system-wide.
exec 9>/tmp/corvena-package-test.lock
flock -w 300 9 || { fail "waiting for another package test"; finish; }

# The package as scripts/build-package.sh makes it: under /usr, its
# configuration in /etc (a tree of its own, without the tests, shared by
# the test runs of every build of this source).
SOURCE="${CORVENA_SOURCE:?}"
tree="$SOURCE/build/package-check"
rm -f "$tree"/packages/corvena_*.deb
"$SOURCE/scripts/build-package.sh" "$tree" >"$WORK/package.log" 2>&1 ||
  fail "scripts/build-package.sh: $(tail -5 "$WORK/package.log")"
deb=$(ls "$tree"/packages/corvena_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { fail "no package built"; finish; }
prefix=/usr
sysconf=/etc

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$WORK/contents"
for f in "$prefix/bin/corvena-httpd" "$prefix/bin/corvena" "$prefix/lib/corvena/mod_corvena.so" \
  "$sysconf/corvena/corvena.conf" "$sysconf/logrotate.d/corvena-httpd" "$prefix/lib/systemd/system/corvena-httpd.service" \
  "$prefix/share/man/man8/corvena-httpd.8" "$prefix/share/man/man1/corvena.1" "$prefix/share/man/man5/corvena.conf.5"; do
  grep -qx "$f" "$WORK/contents" || fail "the package holds $f"
done
dpkg-deb -f "$deb" Package | grep -qx corvena || fail "the package is named corvena"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package depends on the C library: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx "$sysconf/corvena/corvena.conf" ||
  fail "corvena.conf is a conffile"

# dpkg waits for no one: another installation may hold its lock a moment.
dpkg_retry() {
  local i
  for i in $(seq 1 60); do
    if dpkg "$@" >"$WORK/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$WORK/dpkg.log" || return 1
    sleep 2
  done
  return 1
}
dpkg-query -W corvena >/dev/null 2>&1 && dpkg_retry --purge corvena
if dpkg_retry -i "$deb"; then
  "$prefix/bin/corvena-httpd" --test >"$WORK/out" 2>&1 ||
    fail "corvena-httpd --test with the installed configuration: $(cat "$WORK/out")"
  grep -q "$sysconf/corvena/corvena.conf: configuration OK" "$WORK/out" || fail "--test reads the installed file"
  "$prefix/bin/corvena" --version | grep -q '^corvena ' || fail "the installed corvena runs"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$prefix/lib/systemd/system/corvena-httpd.service" >"$WORK/verify" 2>&1 ||
      fail "systemd-analyze verify: $(cat "$WORK/verify")"
  fi
  dpkg_retry --purge corvena || fail "dpkg --purge: $(tail -3 "$WORK/dpkg.log")"
  [ ! -e "$prefix/bin/corvena-httpd" ] && [ ! -e "$sysconf/corvena/corvena.conf" ] ||
    fail "removing the package removes its files"
else
  fail "dpkg -i: $(tail -5 "$WORK/dpkg.log")"
fi
finish
