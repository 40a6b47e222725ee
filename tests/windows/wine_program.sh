#!/usr/bin/env bash
# One of the wine test programs (tests/windows/<program>_windows.cpp, each checking its part against
# the system's own API and printing a line per check): builds it in the Windows build and runs it in
# a wine prefix of its own under the build tree. Bounded as a whole; wine's server for that prefix
# is ended whatever the outcome.
#   tests/windows/wine_program.sh <program> [build dir, default build/windows] [build jobs, default 2]
set -euo pipefail
cd "$(dirname "$0")/../.."
program=$1
build=${2:-build/windows}
jobs=${3:-2}
cmake --build "$build" -j "$jobs" --target "$program"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$PWD/$build/wine-$program" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
trap 'timeout 60 "$wineserver" -k >/dev/null 2>&1 || true' EXIT
echo "$program under wine:"
timeout -k 10 240 "$wine" "$build/tests/$program.exe" </dev/null
