# Sourced by the scripts that run Windows programs under Wine (scripts/test-windows,
# scripts/test-windows-flows): the 64-bit loader, fresh prefixes and small checks.

export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit loader itself: the "wine" launcher starts the 32-bit one first.
wine() { /usr/lib/wine/wine64 "$@"; }
wineserver() { /usr/lib/wine/wineserver "$@"; }

fail() { echo "FAILED: $*" >&2; exit 1; }

# install_wine: Wine from Debian when missing.
install_wine() {
  if ! command -v wine >/dev/null || ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q 'ok installed'; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update </dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends wine wine64 </dev/null
  fi
}

# fresh_prefix PREFIX: a new 64-bit prefix, copied from a template made once per Wine
# version in the cache (making one takes most of a minute), with its wineserver
# running and the system processes started, so that they do not hold the output
# pipes of the first program a test runs.
fresh_prefix() {
  local cache="${FENDREL_WINDOWS_CACHE:-$HOME/.cache/fendrel-windows}"
  local template
  template="$cache/wineprefix-$(dpkg-query -W -f='${Version}' wine64)"
  if [ ! -f "$template/system.reg" ]; then
    rm -rf "$template.new"
    mkdir -p "$cache"
    WINEPREFIX="$template.new" wine wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$template.new" wineserver -w
    [ -f "$template.new/system.reg" ] || fail "wineboot made no prefix"
    mv "$template.new" "$template"
  fi
  rm -rf "$1"
  cp -a "$template" "$1"
  WINEPREFIX="$1" wineserver -p >/dev/null 2>&1 &
  WINEPREFIX="$1" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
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
