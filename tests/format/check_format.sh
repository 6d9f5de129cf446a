#!/usr/bin/env bash
# Fails when a C++ file of the project is not formatted as .clang-format says.
#   check_format.sh SOURCE_ROOT
set -euo pipefail
cd "${1:?usage: check_format.sh SOURCE_ROOT}"
mapfile -t files < <(find src tests bench \( -name node_modules -prune \) -o \
  \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
[ "${#files[@]}" -gt 0 ] || { echo "no C++ files found"; exit 1; }
if clang-format --dry-run --Werror "${files[@]}"; then
  echo "${#files[@]} files formatted"
else
  echo "unformatted files: run clang-format -i on the files named above"
  exit 1
fi
