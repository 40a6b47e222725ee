#!/usr/bin/env bash
# Builds core.exe in the Windows build and runs it under wine as the front end does.
#   tests/windows/core_e2e.sh [build dir, default build/windows] [build jobs, default 2]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/windows}
jobs=${2:-2}
cmake --build "$build" -j "$jobs" --target core
exec python3 tests/windows/core_e2e.py "$build"
