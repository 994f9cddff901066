#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format (.clang-format).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists what differs and fails (CI)
# clang-format is Debian's (scripts/setup.sh --format installs it): one version for
# everybody, so a file formatted here passes the check in CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-}
case "$mode" in
  ""|--check) ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null 2>&1 || bash scripts/setup.sh --deps-only --format

dirs=(src include tests bench datagen fuzz examples)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${dirs[@]/%//*.h}" "${dirs[@]/%//*.cc}")
else
  mapfile -t files < <(find "${dirs[@]}" \( -name '*.h' -o -name '*.cc' \) -type f 2>/dev/null | sort)
fi
[ ${#files[@]} -eq 0 ] && exit 0
if [ "$mode" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
  echo "formatting: ${#files[@]} files checked"
else
  clang-format -i "${files[@]}"
fi
