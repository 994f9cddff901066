#!/usr/bin/env bash
# Installs what the build needs when missing (Debian packages, a virtual environment
# in .venv with the Python build and test tools), then builds and installs the
# module into that environment. Options:
#   --deps-only  stop before the module
#   --bench      also the benchmarks' peers (every bench/*/deps), to compile them
#   --fuzz       also clang and libFuzzer, for cmake --preset fuzz
#   --format     also clang-format, for scripts/format.sh
#   --tsan       also oneTBB built for ThreadSanitizer (scripts/tbb_tsan.sh, cached)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

deps_only=0 bench=0 fuzz=0 format=0 tsan=0
for a in "$@"; do
  case "$a" in
    --deps-only) deps_only=1 ;;
    --bench) bench=1 ;;
    --fuzz) fuzz=1 ;;
    --format) format=1 ;;
    --tsan) tsan=1 ;;
    *) echo "setup: unknown option $a" >&2; exit 2 ;;
  esac
done

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
updated=0
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  if [ $updated -eq 0 ]; then
    $sudo_cmd apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
}

debs=(g++ libtbb-dev nlohmann-json3-dev libabsl-dev libspdlog-dev libfmt-dev zlib1g-dev
      libicu-dev libgtest-dev libbenchmark-dev)
# python3-venv is only needed when the interpreter cannot make a venv by itself.
python3 -c 'import venv, ensurepip' >/dev/null 2>&1 || debs+=(python3-venv)
command -v cmake >/dev/null 2>&1 || debs+=(cmake)
command -v ninja >/dev/null 2>&1 || debs+=(ninja-build)
[ $bench -eq 1 ] && debs+=($(cat bench/*/deps | sort -u))
# The fuzz preset names its clang (a version with C++20 structured-binding captures);
# libFuzzer's runtime comes with that version's compiler-rt package.
clang_ver=$(grep -o 'clang++-[0-9]*' CMakePresets.json | head -n 1 | cut -d- -f2)
[ $fuzz -eq 1 ] && debs+=("clang-$clang_ver" "libclang-rt-$clang_ver-dev")
[ $format -eq 1 ] && debs+=(clang-format)
install_missing "${debs[@]}"

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
py=.venv/bin/python
# pip warns about every missing local mirror directory: keep real errors only.
pipq() { "$py" -m pip "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }
if ! $py -c 'import nanobind, scikit_build_core, pytest, numpy, hypothesis' >/dev/null 2>&1; then
  pipq install -q --upgrade pip >/dev/null
  pipq install -q nanobind scikit-build-core pytest numpy ninja cmake hypothesis
fi

if [ $tsan -eq 1 ]; then
  PATH="$root/.venv/bin:$PATH" bash scripts/tbb_tsan.sh >/dev/null
fi

[ $deps_only -eq 1 ] && exit 0

pipq install -q --no-build-isolation .
