#!/usr/bin/env bash
# package-deb.sh: builds build/deb/tessal-probe_<version>_<arch>.deb from a clean copy of the
# tree (the files git tracks or would track; no build directory), after installing what
# packaging needs. Checks the package's file list and runs lintian over it, printing its tags.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package

version="$(sed -n 's/^project(tessal_probe VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
changelog="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ "$version" != "$changelog" ]; then
  echo "package-deb.sh: CMakeLists.txt says $version, debian/changelog $changelog" >&2
  exit 1
fi
arch="$(dpkg --print-architecture)"
deb="tessal-probe_${version}_${arch}.deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/tessal-probe-$version"
mkdir "$tree"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted but not yet committed are listed too: tar passes over them.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

echo "package-deb.sh: building $deb (a release build of the probe; log in build/deb/build.log)" >&2
mkdir -p build/deb
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" \
        dpkg-buildpackage -us -uc -b) >build/deb/build.log 2>&1; then
  tail -n 40 build/deb/build.log >&2
  exit 1
fi
mv "$work/$deb" build/deb/

# What the package holds, beside the Debian files every package has.
expected="./
./lib/
./lib/systemd/
./lib/systemd/system/
./lib/systemd/system/tessal-probe.service
./usr/
./usr/bin/
./usr/bin/tessal-probe
./usr/lib/
./usr/lib/sysusers.d/
./usr/lib/sysusers.d/tessal-probe.conf
./usr/lib/tmpfiles.d/
./usr/lib/tmpfiles.d/tessal-probe.conf
./usr/share/
./usr/share/doc/
./usr/share/doc/tessal-probe/
./usr/share/doc/tessal-probe/changelog.gz
./usr/share/doc/tessal-probe/copyright
./usr/share/doc/tessal-probe/probe.json.example
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/tessal-probe.1.gz"
actual="$(dpkg-deb -c "build/deb/$deb" | awk '{print $6}' | sort)"
if [ "$actual" != "$(sort <<<"$expected")" ]; then
  echo "package-deb.sh: the package's files differ from the expected list:" >&2
  diff <(sort <<<"$expected") <(echo "$actual") >&2 || true
  exit 1
fi
mode="$(dpkg-deb -c "build/deb/$deb" | awk '$6 == "./usr/share/doc/tessal-probe/probe.json.example" {print $1}')"
if [ "$mode" != "-rw-r-----" ]; then
  echo "package-deb.sh: the example probe.json has mode $mode, not 0640" >&2
  exit 1
fi

echo "package-deb.sh: lintian tags:" >&2
tags="$(lintian --tag-display-limit 0 "build/deb/$deb" 2>&1 | grep -v 'running with root privileges' || true)"
echo "${tags:-(none)}" >&2
echo "build/deb/$deb"
