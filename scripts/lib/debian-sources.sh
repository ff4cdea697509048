# shellcheck shell=bash
# Sourced by the scripts that build libraries from Debian's own source packages
# (scripts/build-windows, scripts/linux-deps). Fetches go through a private apt
# configuration: the machine's apt sources stay as they are.

# debian_sources_key PACKAGE...: the candidate versions of the packages, one line;
# a cache built from these sources is good while the line stays the same.
debian_sources_key() {
  apt-cache policy "$@" 2>/dev/null | grep -E '^\S|Candidate' | tr -d ' ' | paste -sd' '
}

# fetch_debian_sources CACHE SOURCE...: unpacks each source package into CACHE/src/SOURCE.
fetch_debian_sources() {
  local cache="$1"
  shift
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/src"
  cat >"$cache/apt/sources.list" <<SOURCES
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
SOURCES
  local apt_private=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                     -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
                     -o APT::Sandbox::User=root)
  apt-get "${apt_private[@]}" update </dev/null >/dev/null
  (cd "$cache/src" && apt-get "${apt_private[@]}" source --download-only "$@" </dev/null >/dev/null)
  local name dscs
  for name in "$@"; do
    dscs=("$cache/src/${name}"_*.dsc)
    dpkg-source --no-check -x "${dscs[0]}" "$cache/src/$name" >/dev/null
  done
}

# build_cmake_dependency CACHE NAME SOURCE_DIR CMAKE_OPTIONS...: configures, builds and
# installs one library; its output goes to CACHE/NAME.log, shown only on failure.
build_cmake_dependency() {
  local cache="$1" name="$2" source="$3"
  shift 3
  { cmake -S "$source" -B "$cache/build/$name" -G Ninja -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" &&
      cmake --build "$cache/build/$name" && cmake --install "$cache/build/$name"; } \
    >"$cache/$name.log" 2>&1 || {
    tail -30 "$cache/$name.log" >&2
    echo "building $name failed; see $cache/$name.log" >&2
    exit 1
  }
}

# wait_for_builds PID...: waits for the library builds started in the background
# (side by side, their configure steps, which run one check at a time, fill both
# cores); fails when any of them failed, each having said why.
wait_for_builds() {
  local pid status=0
  for pid in "$@"; do wait "$pid" || status=1; done
  return "$status"
}
