# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine (scripts/test-windows,
# scripts/test-windows-flows): Wine with its 32-bit side, the i386 emulation the
# 32-bit side runs on, fresh prefixes and small checks.
#
# These machines cannot execute 32-bit x86 code, so Wine's 32-bit loader (and with
# it the 32-bit product) runs under qemu's user-mode emulation of i386, registered
# with binfmt_misc, beside the native 64-bit wineserver in a 64-bit prefix: a 32-bit
# program there is a WoW64 process, as on 64-bit Windows.

: "${repo:?the repository root, set by the script that sources wine.sh}"

export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit loader itself: the "wine" launcher starts the 32-bit one first.
wine() { /usr/lib/wine/wine64 "$@"; }
# The 32-bit loader: the process it starts is the 32-bit program itself (through
# wine64 a 32-bit program runs behind a start.exe wrapper).
wine32() { /usr/lib/wine/wine "$@"; }
wineserver() { /usr/lib/wine/wineserver "$@"; }

fail() { echo "FAILED: $*" >&2; exit 1; }

# shellcheck source=SCRIPTDIR/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# Debian 12's own qemu-user (7.2) is far too slow for Wine and crashes under it;
# the one from bookworm-backports (10) runs it about 2.5 times slower than native.
qemu_suite=bookworm-backports
qemu_major() { dpkg-query -W -f='${Version}' qemu-user 2>/dev/null | sed -E 's/^[0-9]+://; s/\..*//'; }

# add_backports: the backports suite, on the mirror the machine's own apt sources
# use for Debian, signed by the archive keyring. Backports are never chosen unless
# asked for by name, so nothing else the machine installs changes.
add_backports() {
  local list=/etc/apt/sources.list.d/fendrel-$qemu_suite.sources mirror
  [ -f "$list" ] && return 0
  # $(REPO_URI) and $(RELEASE) are apt's own placeholders.
  # shellcheck disable=SC2016
  mirror="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
    awk '$2 == "bookworm" { print $1; exit }')"
  [ -n "$mirror" ] || fail "no apt source of Debian bookworm to take the mirror from"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "${mirror%/}" "$qemu_suite" | as_root tee "$list" >/dev/null
}

# install_wine: Wine with its 32-bit side and qemu-user 10, when missing; then the
# i386 emulation registered.
install_wine() {
  local wanted=()
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
  installed wine || wanted+=(wine)
  installed wine64 || wanted+=(wine64)
  installed wine32:i386 || wanted+=(wine32:i386)
  [ "$(qemu_major)" -ge 10 ] 2>/dev/null || wanted+=("qemu-user/$qemu_suite")
  if ((${#wanted[@]})); then
    add_backports
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update </dev/null
    as_root apt-get install -y --no-install-recommends debian-archive-keyring "${wanted[@]}" </dev/null
  fi
  register_i386_emulation
}

# register_i386_emulation: 32-bit x86 ELF programs run by qemu-i386. The entry does
# not survive a reboot and Debian registers none for i386 on amd64, so it is written
# by hand on every run (the F flag opens the emulator now, so it works in any mount
# namespace later). Idempotent.
register_i386_emulation() {
  local binfmt=/proc/sys/fs/binfmt_misc entry=fendrel-qemu-i386
  [ -f "$binfmt/register" ] || as_root mount -t binfmt_misc binfmt_misc "$binfmt"
  [ "$(cat "$binfmt/status")" = enabled ] || echo 1 | as_root tee "$binfmt/status" >/dev/null
  if [ ! -f "$binfmt/$entry" ]; then
    # An ELF32, little-endian, i386 executable or shared object.
    local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf '%s' ":$entry:M::$magic:$mask:/usr/bin/qemu-i386:F" | as_root tee "$binfmt/register" >/dev/null
  fi
  grep -qx enabled "$binfmt/$entry" || echo 1 | as_root tee "$binfmt/$entry" >/dev/null
  wine32 --version >/dev/null 2>&1 || fail "Wine's 32-bit loader does not run under qemu-i386"
}

# fresh_prefix PREFIX: a new 64-bit prefix with its 32-bit side, copied from a
# template made once per version of Wine's two halves in the cache (making one takes
# most of a minute; one made without the 32-bit side cannot start 32-bit programs),
# with its wineserver running and the system processes started, so that they do not
# hold the output pipes of the first program a test runs.
fresh_prefix() {
  local cache="${FENDREL_WINDOWS_CACHE:-$HOME/.cache/fendrel-windows}"
  local template
  template="$cache/wineprefix-$(dpkg-query -W -f='${Version}' wine64)-wow64-$(dpkg-query -W -f='${Version}' wine32:i386)"
  if [ ! -f "$template/system.reg" ] || [ ! -d "$template/drive_c/windows/syswow64" ]; then
    rm -rf "$template" "$template.new"
    mkdir -p "$cache"
    WINEPREFIX="$template.new" wine wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$template.new" wineserver -w
    [ -f "$template.new/system.reg" ] || fail "wineboot made no prefix"
    [ -f "$template.new/drive_c/windows/syswow64/kernel32.dll" ] || fail "wineboot made no 32-bit side"
    mv "$template.new" "$template"
  fi
  rm -rf "$1"
  cp -a "$template" "$1"
  WINEPREFIX="$1" wineserver -p >/dev/null 2>&1 &
  WINEPREFIX="$1" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# build_linux_tools: the package tool and server, Linux programs of the default
# build (set up first when nothing is built); at once when they are up to date.
build_linux_tools() {
  [ -f "$repo/build/build.ninja" ] || "$repo/scripts/setup"
  cmake --build "$repo/build" --target fendrel-machine fendrel-package-server >/dev/null
}

# start_package_server ROOT STATE: the Linux package server of the default build
# serving ROOT on loopback (at /files/...) for an hour; its process id goes to
# STATE/server.pid. Prints its port.
start_package_server() {
  local port
  "$repo/build/bin/fendrel-package-server" --root "$1" --time-limit 3600 >"$2/port" &
  echo $! >"$2/server.pid"
  for _ in $(seq 100); do [ -s "$2/port" ] && break; sleep 0.1; done
  port="$(awk '/^port/ {print $2}' "$2/port")"
  [ -n "$port" ] || fail "the package server for $1 did not start"
  echo "$port"
}

# A Linux path as the Wine programs see it.
windows_path() { local p="$1"; printf 'Z:%s' "${p//\//\\}"; }

# expect NAME RESPONSE TEXT...: every text is in the response.
expect() {
  local name="$1" response="$2" text
  shift 2
  for text in "$@"; do
    [[ "$response" == *"$text"* ]] || fail "$name: no \"$text\" in: $response"
  done
  echo "$name: ok"
}
