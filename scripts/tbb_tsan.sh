#!/usr/bin/env bash
# Builds oneTBB from Debian's source package with ThreadSanitizer instrumentation, for
# the TSan test run: against the uninstrumented library TSan cannot see TBB's own
# synchronisation and reports races inside it. The result is cached outside the
# repository, keyed by the installed libtbb-dev version, so later runs on the same
# machine reuse it.
#   scripts/tbb_tsan.sh          build when missing; prints the install prefix
# RUZORIRA_TBB_TSAN_CACHE overrides the cache folder (default /var/cache/ruzorira/tbb-tsan).
set -euo pipefail
cache=${RUZORIRA_TBB_TSAN_CACHE:-/var/cache/ruzorira/tbb-tsan}
version=$(dpkg-query -W -f='${Version}' libtbb-dev)
prefix="$cache/$version"
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
# apt-get source needs source indices: add a deb-src twin of Debian's own entries.
if ! apt-cache showsrc onetbb 2>/dev/null | grep -q '^Package: onetbb'; then
  src_list=/etc/apt/sources.list.d/ruzorira-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo_cmd tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo_cmd tee /etc/apt/sources.list.d/ruzorira-deb-src.list >/dev/null
  fi
  $sudo_cmd apt-get update -qq >&2
fi
command -v dpkg-source >/dev/null 2>&1 ||
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq dpkg-dev >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq "onetbb=$version" >/dev/null 2>&1) ||
  (cd "$work" && apt-get source -qq onetbb >/dev/null)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*' | head -n 1)
jobs=${RUZORIRA_JOBS:-$(nproc)}
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTBB_SANITIZE=thread -DTBB_TEST=OFF \
  -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBBMALLOC_PROXY_BUILD=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >&2
cmake --build "$work/build" -j "$jobs" >&2
$sudo_cmd mkdir -p "$cache"
cmake --install "$work/build" >/dev/null
touch "$prefix/.done"
echo "$prefix"
