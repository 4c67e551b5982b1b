#!/usr/bin/env bash
# Applies .clang-format to every C++ file in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- '*.cpp' '*.hpp' | xargs clang-format -i
