#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seed corpus (fuzz/corpus/<target>, read only) and
# the corpus it grows (fuzz-out/<target>/corpus). A crash, a leak, a sanitizer report or an input that
# runs longer than 10 s leaves its input in fuzz-out/<target>/ and fails the run; every target runs
# whatever an earlier one found. Prints one line of figures per target.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
# A report names its source lines only when the sanitizers find llvm-symbolizer; Debian installs it
# under its version's name.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && ! command -v llvm-symbolizer >/dev/null 2>&1; then
  for candidate in /usr/bin/llvm-symbolizer-*; do
    [ -x "$candidate" ] && export ASAN_SYMBOLIZER_PATH="$candidate"
  done
fi
status=0
printf '%-9s %10s %8s %6s %6s  %s\n' target runs seconds cov corpus result
for target in escapes eolchar modetext coerce sheet telnet; do
  out="fuzz-out/$target"
  mkdir -p "$out/corpus"
  log="$out/log"
  dict=()
  [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
  started=$(date +%s)
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=512 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$out/" "$out/corpus" "$here/corpus/$target" >"$log" 2>&1 </dev/null
  code=$?
  took=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  corpus=$(find "$out/corpus" -type f | wc -l)
  if [ "$code" -eq 0 ]; then
    result=ok
  else
    found=$(find "$out" -maxdepth 1 -type f -newermt "@$started" \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) |
        tr '\n' ' ')
    result="FAILED (exit $code): ${found:-no input saved} (replay: $build/fuzz_$target INPUT)"
    status=1
  fi
  printf '%-9s %10s %8s %6s %6s  %s\n' "$target" "${runs:-?}" "$took" "${cov:-?}" "$corpus" "$result"
  if [ "$code" -ne 0 ]; then
    grep -E -A25 '^==[0-9]+==ERROR|runtime error|deadly signal|ERROR: libFuzzer' "$log" | head -n 40
  fi
done
exit $status
