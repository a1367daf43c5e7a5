# Sourced by the build and test scripts: with VEXA_PHASES=1 (scripts/test.sh sets it),
# `phase NAME` prints a timestamped mark at the start of a step; scripts/ci_time.sh times
# the steps from these marks.
phase() {
  if [ "${VEXA_PHASES:-0}" = 1 ]; then printf '== phase %s @ %s\n' "$*" "$(date +%s.%N)"; fi
}
