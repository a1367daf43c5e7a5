#!/usr/bin/env bash
# Times CI as a two-core machine with an empty compiler cache would run it: clones the
# committed HEAD into a temporary folder, runs .ci/run there pinned with taskset and with
# ccache off, then prints each step's wall time, the total, and where the C++ build spent
# its time. Usage: scripts/ci_time.sh [revision, default HEAD]. Settings: CI_TIME_CORES
# (default 0,1), CI_TIME_LOG (the full output; default beside the clone), CI_TIME_KEEP=1
# keeps the clone.
set -uo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
cores="${CI_TIME_CORES:-0,1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vexa-ci.XXXXXX")"
log="${CI_TIME_LOG:-$work.log}"
rev="$(git -C "$src" rev-parse "${1:-HEAD}^{commit}")"

git clone -q --no-checkout "$src" "$work/vexa"
git -C "$work/vexa" checkout -q --detach "$rev"

# How busy each core was over the last few seconds: the pinned pair should be the quietest.
core_load() {
  local a b
  a="$(grep '^cpu[0-9]' /proc/stat)"
  sleep 3
  b="$(grep '^cpu[0-9]' /proc/stat)"
  paste <(echo "$a") <(echo "$b") | awk '{
    t1 = 0; for (i = 2; i <= 11; i++) t1 += $i
    t2 = 0; for (i = 13; i <= 22; i++) t2 += $i
    printf "%s %.0f%%  ", $1, 100 * (1 - (($16 + $17) - ($5 + $6)) / (t2 - t1)) } END { print "" }'
}

echo "ci_time: $rev on cores $cores, ccache off, clone $work/vexa, log $log"
echo "load before: $(uptime)"
echo "core use before: $(core_load)"

start="$(date +%s.%N)"
(
  cd "$work/vexa"
  export CCACHE_DISABLE=1
  exec /usr/bin/time -f '== time %e s wall, %U s user, %S s system' \
    taskset -c "$cores" bash .ci/run
) >"$log" 2>&1 &
runner=$!
# Show the steps as they start.
tail -n +1 -F "$log" 2>/dev/null --pid="$runner" | grep --line-buffered -E '^== (phase|time)' &
follower=$!
wait "$runner"
rc=$?
end="$(date +%s.%N)"
wait "$follower"

echo "load after: $(uptime)"
echo
echo "step                    wall"
grep -E '^== phase ' "$log" | sed -E 's/^== phase (.*) @ ([0-9.]+)$/\2\t\1/' |
  awk -F'\t' -v start="$start" -v end="$end" '
    { ts[NR] = $1; name[NR] = $2 }
    END {
      for (i = 1; i <= NR; i++) {
        if (name[i] == "end") continue
        stop = (i < NR) ? ts[i + 1] : end
        printf "%-22s %7.0f s  %5.1f min\n", name[i], stop - ts[i], (stop - ts[i]) / 60
      }
      printf "%-22s %7.0f s  %5.1f min\n", "total", end - start, (end - start) / 60
    }'
grep -E '^== time ' "$log" | sed 's/^== time /cpu: /'
echo "exit status: $rc"

# Compile and link time per target (summed over parallel jobs), and the slowest units.
summarise_ninja() {
  local f="$1"
  [ -f "$f" ] || return 0
  echo
  echo "$(dirname "$f" | sed "s|$work/vexa/||"): seconds per target (compile / link), slowest units"
  awk -F'\t' 'NR > 1 {
      d = ($2 - $1) / 1000; out = $4
      if (out ~ /\.dir\//) {
        t = out; sub(/\.dir\/.*/, "", t); sub(/.*CMakeFiles\//, "", t)
        if (out ~ /cmake_pch/) t = t "[pch]"
        c[t] += d; n[t]++
      } else if (out !~ /^(build\.ninja|generated\/)/) { l[out] += d }
    }
    END {
      for (t in c) printf "  %-28s %7.0f s compile, %4d units\n", t, c[t], n[t] | "sort -k2 -n -r"
      close("sort -k2 -n -r")
      for (o in l) if (l[o] >= 1) printf "  %-28s %7.1f s link\n", o, l[o] | "sort -k2 -n -r"
    }' "$f"
  awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$f" |
    sort -n -r | head -12 | sed 's/CMakeFiles\///'
}
summarise_ninja "$work/vexa/build/.ninja_log"
summarise_ninja "$work/vexa/build-fuzz/.ninja_log"

# Test times: the slowest CTest entries.
costs="$work/vexa/build/Testing/Temporary/CTestCostData.txt"
if [ -f "$costs" ]; then
  echo
  echo "slowest tests (seconds)"
  awk 'NF == 3 { printf "%8.1f  %s\n", $3, $1 }' "$costs" | sort -n -r | head -15
fi

if [ "${CI_TIME_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
exit "$rc"
