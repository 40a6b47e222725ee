#!/usr/bin/env bash
# Builds what the helper's service test needs in the Windows build and runs it under wine.
#   tests/windows/helper_service.sh [build dir, default build/windows] [build jobs, default 2]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/windows}
jobs=${2:-2}
targets="helper_test_variant stub_engine file_rewriter"
# With the engine built for Windows, the helper that accepts it (tests/windows/helper_service.py).
if cmake --build "$build" --target help | grep '^core:' >/dev/null; then
  targets="$targets core helper"
fi
cmake --build "$build" -j "$jobs" --target $targets
exec python3 tests/windows/helper_service.py "$build"
