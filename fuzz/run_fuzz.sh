#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, one after another, and prints a
# summary line per target: executions and crashes (crashes, sanitizer
# reports, exhausted memory limits and timeouts alike).
#   fuzz/run_fuzz.sh BUILD_DIR SEED_DIR SECONDS [TARGET...]
# The growing corpus lives in BUILD_DIR/fuzz/corpus/<operation>, findings in
# BUILD_DIR/fuzz/findings/<operation>, the full log in BUILD_DIR/fuzz/logs.
set -euo pipefail
build=$1 seeds=$2 seconds=$3
shift 3
operations=("$@")
((${#operations[@]})) || operations=(enc dec generate_key apply_client_block)
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

summary=()
for op in "${operations[@]}"; do
  corpus=$out/corpus/$op findings=$out/findings/$op log=$out/logs/$op.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  echo "fuzz_$op: ${seconds}s ..."
  # Fork mode keeps fuzzing past a crash; stdout is closed because every
  # encryption prints a trace line.
  "$out/fuzz_$op" "$corpus" "$seeds/$op" \
    -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -close_fd_mask=1 -print_funcs=0 -dict="$here/fuzz.dict" \
    -artifact_prefix="$findings/" >"$log" 2>&1 || true
  stats=$(grep -aE '^#[0-9]+: ' "$log" | tail -n 1 || true)
  executions=$(sed -nE 's/^#([0-9]+): .*/\1/p' <<<"$stats")
  crashes=$(sed -nE 's|.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*|\1 oom, \2 timeout, \3 crash|p' <<<"$stats")
  saved=$(find "$findings" -type f | wc -l)
  summary+=("$(printf '%-28s %10s executions   %s   (%s inputs in %s)' "fuzz_$op" "${executions:-0}" \
    "${crashes:-0 oom, 0 timeout, 0 crash}" "$saved" "$findings")")
done
printf '%s\n' "${summary[@]}"
