#!/usr/bin/env bash
# cross-windows.sh: builds the probe and the test suite for 64-bit Windows with Debian's
# mingw-w64 and runs the suite under wine. Installs what is missing first; builds OpenSSL 3 and
# Brotli for Windows from Debian's source packages into a cache directory outside the tree
# (TESSAL_WINDOWS_CACHE, by default ${XDG_CACHE_HOME:-$HOME/.cache}/tessal-windows), which a second
# run reuses. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$PWD"

scripts/install-deps.sh windows

cache="${TESSAL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessal-windows}"
deps="$cache/prefix"
mkdir -p "$cache"
export TESSAL_WINDOWS_DEPS="$deps"

# The machine's own Debian sources, turned into source-package entries in a private list, so
# that no archive address lives in the tree and the machine's apt configuration stays as it is.
# Only entries for this release are kept (a third-party repository has no source packages).
private_sources() {
  local dir="$1" codename f
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  : >"$dir/debian.sources"
  : >"$dir/debian.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && suites ~ ("(^| )" codename "([- ]|$)")) print stanza "\n"
        stanza = ""; suites = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { $0 = "Types: deb-src" }
      /^Suites:/ { suites = $0; sub(/^Suites:[ \t]*/, "", suites) }
      { stanza = stanza (stanza == "" ? "" : "\n") $0 }
      END { flush() }' "$f" >>"$dir/debian.sources"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    # deb [options] URI suite components...: the suite is the field after the URI.
    awk -v codename="$codename" '
      $1 == "deb" {
        for (i = 2; i <= NF && $i !~ /:\/\//; i++) {}
        if ($(i + 1) ~ ("^" codename "([-/]|$)")) { $1 = "deb-src"; print }
      }' "$f" >>"$dir/debian.list"
  done
}

fetch_sources() {
  local apt_dir="$cache/apt"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  private_sources "$apt_dir/parts"
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
                  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                  -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -qq
  # The newest source first (a security update, say); where the package mirror does not serve
  # that one, the release's own.
  local codename pkg
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  rm -rf "$cache/src"
  for pkg in openssl brotli; do
    mkdir -p "$cache/src/$pkg"
    (cd "$cache/src/$pkg" &&
      { apt-get "${apt_opts[@]}" source -qq "$pkg" >/dev/null 2>&1 ||
        apt-get "${apt_opts[@]}" source -qq "$pkg/$codename" >/dev/null; })
  done
}

build_openssl() {
  local src
  src="$(find "$cache/src/openssl" -maxdepth 1 -type d -name 'openssl-3*' | head -n1)"
  [ -n "$src" ] || { echo "no OpenSSL 3 source package" >&2; exit 1; }
  (cd "$src" &&
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      --prefix="$deps" --libdir=lib &&
    make -j "${JOBS:-$(nproc)}" build_libs &&
    make install_dev) >"$cache/openssl.log" 2>&1 || { tail -n 40 "$cache/openssl.log" >&2; exit 1; }
}

build_brotli() {
  local src
  src="$(find "$cache/src/brotli" -maxdepth 1 -type d -name 'brotli-*' | head -n1)"
  [ -n "$src" ] || { echo "no Brotli source package" >&2; exit 1; }
  { cmake -S "$src" -B "$cache/build-brotli" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$deps" -DBROTLI_DISABLE_TESTS=ON &&
    cmake --build "$cache/build-brotli" -j "${JOBS:-$(nproc)}" &&
    cmake --install "$cache/build-brotli"; } >"$cache/brotli.log" 2>&1 ||
    { tail -n 40 "$cache/brotli.log" >&2; exit 1; }
  # Brotli installs its static libraries as lib*-static.a beside the DLLs' import libraries;
  # the static ones take the plain names so that every link is static.
  local lib
  for lib in brotlicommon brotlienc brotlidec; do
    rm -f "$deps/lib/lib$lib.dll.a" "$deps/bin/lib$lib.dll"
    mv "$deps/lib/lib$lib-static.a" "$deps/lib/lib$lib.a"
  done
}

boost_headers() {
  # Debian's Boost headers serve as they are, through a directory that holds only boost/.
  mkdir -p "$deps/boost-include"
  ln -sfn /usr/include/boost "$deps/boost-include/boost"
}

(
  # Two runs at once (two work trees) share the cache: one builds, the other waits for it.
  flock 9
  if [ ! -e "$deps/.complete" ]; then
    echo "== windows: building OpenSSL and Brotli for Windows into $cache" >&2
    rm -rf "$deps" "$cache/build-brotli"
    fetch_sources
    mkdir -p "$deps"
    build_openssl
    build_brotli
    boost_headers
    touch "$deps/.complete"
  fi
) 9>"$cache/.lock"

# A wine prefix of our own, made once; no prompts for the .NET and HTML engines it would offer.
export WINEPREFIX="$cache/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
(
  flock 9
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    echo "== windows: making the wine prefix" >&2
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
) 9>"$cache/.wine.lock"

echo "== windows: build" >&2
JOBS="${JOBS:-$(nproc)}" scripts/build.sh windows
echo "== windows: test (under wine)" >&2
# Now and then, with many tests starting at once, wine ends a test process before it has run a
# line of it: no output at all, within 10 ms. A failed test is therefore run once more; one that
# fails twice fails the run.
ctest --test-dir build/windows --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 60 \
  --repeat until-pass:2 "$@"

# The Windows probe end to end: probe.exe under wine against the Linux test agent on loopback
# (handshake, a UDP echo phase, a TCP bulk phase, a stop by Ctrl-C), from a Linux build of the
# test that names the probe to start.
echo "== windows: end to end (probe.exe under wine, the Linux test agent)" >&2
cmake --preset debug -DTESSAL_WINDOWS_PROBE="$PWD/build/windows/src/app/tessal-probe.exe" >/dev/null
cmake --build build/debug -j "${JOBS:-$(nproc)}" --target tessal_wine_e2e_tests
build/debug/tests/app/tessal_wine_e2e_tests </dev/null
