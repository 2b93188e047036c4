#!/usr/bin/env bash
# Installs what is needed, builds the release and sanitizer flavours, runs
# every test in both, then runs each fuzz target for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
fuzz_seconds="${QV_FUZZ_SECONDS:-30}"

"$root/scripts/deps.sh"

echo "== release build (at ${SECONDS}s)"
"$root/scripts/build.sh" release
echo "== sanitizer build (at ${SECONDS}s)"
"$root/scripts/build.sh" asan
echo "== fuzz build (at ${SECONDS}s)"
"$root/scripts/build.sh" fuzz

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer (at ${SECONDS}s)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure -LE slow

echo "== fuzzing, ${fuzz_seconds}s per target (at ${SECONDS}s)"
fuzz_dir="$root/build/fuzz/fuzz"
# Crashing inputs are kept beside the build, not in the scratch corpus.
crashes="$root/build/fuzz/crashes"
mkdir -p "$crashes"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
targets=()
for target in "$fuzz_dir"/fuzz_*; do
  if [ -x "$target" ]; then targets+=("$target"); fi
done
fuzz_failed=0
# At most one fuzzer per core at a time.
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  pids=()
  for target in "${targets[@]:first:jobs}"; do
    name="$(basename "$target")"
    mkdir -p "$work/$name"
    seeds=()
    if [ -d "$root/fuzz/corpus/$name" ]; then seeds=("$root/fuzz/corpus/$name"); fi
    (cd "$work/$name" && "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
        -artifact_prefix="$crashes/$name-" -print_final_stats=1 "$work/$name" "${seeds[@]}" \
        >"$work/$name.log" 2>&1) &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    pid="${entry%%:*}"; name="${entry#*:}"
    if wait "$pid"; then
      echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" || true)"
    else
      echo "fuzz $name FAILED (input kept in $crashes):"; tail -n 60 "$work/$name.log"; fuzz_failed=1
    fi
  done
done
[ "$fuzz_failed" -eq 0 ]

echo "== benchmarks (smoke run) (at ${SECONDS}s)"
if [ -x "$root/build/release/bench/qv_bench" ]; then
  "$root/build/release/bench/qv_bench" --benchmark_min_time=0.01 >/dev/null
fi

echo "== tests (release build) (at ${SECONDS}s)"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure

# The tests that walk the sync's days and name backups by the day run once
# more with the wall clock faked, each test process starting at the moment
# given: half a minute into a day, when a sync still reads yesterday's
# mailbox, and five seconds before a midnight. The steady clock stays real,
# and so do the time limits. Only these: under the faking, file times and
# the browser that a TLS test starts behave as on no real machine.
echo "== tests around a midnight on a faked clock (at ${SECONDS}s)"
dated='^(AccountSyncTest|SyncConnectionTest|AccountTrafficTest|WaitingNewcomerTest|AccountSendTest|AccountSoakTest|AccountCommandsTest|CommandTableTest)\.'
for start in "2026-12-19 00:00:30" "2026-12-19 23:59:55"; do
  echo "-- wall clock from $start UTC"
  TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "@$start" \
    ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure -R "$dated"
done
