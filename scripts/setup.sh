#!/usr/bin/env bash
# Installs what the build needs when missing (Debian packages, a virtual environment
# in .venv with the Python build and test tools), then builds and installs the
# module into that environment. --deps-only stops before the module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

debs=(g++ libtbb-dev nlohmann-json3-dev libabsl-dev libspdlog-dev libfmt-dev zlib1g-dev
      libicu-dev libgtest-dev libbenchmark-dev python3-venv)
command -v cmake >/dev/null 2>&1 || debs+=(cmake)
command -v ninja >/dev/null 2>&1 || debs+=(ninja-build)
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# python3-venv is only needed when the interpreter cannot make a venv by itself.
if [ ${#missing[@]} -gt 0 ] && python3 -c 'import venv, ensurepip' >/dev/null 2>&1; then
  missing=("${missing[@]/python3-venv}")
  read -r -a missing <<<"${missing[*]}"
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
py=.venv/bin/python
# pip warns about every missing local mirror directory: keep real errors only.
pipq() { "$py" -m pip "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }
if ! $py -c 'import nanobind, scikit_build_core, pytest, numpy' >/dev/null 2>&1; then
  pipq install -q --upgrade pip >/dev/null
  pipq install -q nanobind scikit-build-core pytest numpy ninja cmake
fi

[ "${1:-}" = "--deps-only" ] && exit 0

pipq install -q --no-build-isolation .
