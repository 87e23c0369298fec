#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seed corpus. A crash leaves its input in
# fuzz-out/<target>/ and fails the run.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in escapes eolchar modetext coerce sheet; do
  out="fuzz-out/$target"
  mkdir -p "$out/corpus"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -max_len=512 -artifact_prefix="$out/" \
      "$out/corpus" "$here/corpus/$target" >"$out/log" 2>&1; then
    echo "fuzz_$target found a crash:"; tail -n 30 "$out/log"; status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$out/log" | tail -n 1 || true
  fi
done
exit $status
