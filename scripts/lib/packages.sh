# shellcheck shell=bash
# Sourced by the scripts that install Debian packages (scripts/setup,
# scripts/build-windows, scripts/fuzz, scripts/lib/wine.sh).

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# install_missing PACKAGE...: installs those of the packages that are not
# installed yet, non-interactively; nothing to do (and no apt) when all are.
install_missing() {
  local missing=() package
  for package in "$@"; do installed "$package" || missing+=("$package"); done
  ((${#missing[@]})) || return 0
  DEBIAN_FRONTEND=noninteractive as_root apt-get update </dev/null &&
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}
