#!/usr/bin/env bash
# Sets up, builds both configurations and runs the whole test suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings are errors here, as in CI.
SA_WERROR=ON scripts/setup.sh --asan
echo "== tests (release build)"
ctest --test-dir build -j2 --output-on-failure --timeout 600
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j2 --output-on-failure --timeout 900
