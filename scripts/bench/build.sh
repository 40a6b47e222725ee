# Sourced by the bench scripts: bench_build PRESET TARGET... configures PRESET and builds the
# targets with JOBS jobs (default 2), unless NO_BUILD is set (then the programs run as built).
bench_build() {
  [[ -n "${NO_BUILD:-}" ]] && return 0
  local preset="$1"
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"${JOBS:-2}" --target "$@" >/dev/null
}
