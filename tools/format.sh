#!/usr/bin/env bash
# Applies .clang-format to every C++ file in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' | xargs clang-format -i
