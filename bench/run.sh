#!/usr/bin/env bash
# Runs every benchmark against the build tree given (make bench passes build-bench) and prints one
# table in markdown, with the machine it ran on. The benchmarks run one after another: each measures
# Korvane and its reference in the same run, so that a machine that drifts moves both.
# Exit status: 0 when every benchmark ran and no byte was lost (a missed aim shows as NO in the table),
# 1 otherwise.
set -u

build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3   # Debian's, where python3-serial installs; not a python of the user's own
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
status=0

for program in korvane-bench korvane-bench-host korvane-bench-net korvane-bench-capture korvane-bench-store; do
    if [ ! -x "$build/$program" ]; then
        echo "bench: $build/$program is missing; build with -DKORVANE_BENCH=ON" >&2
        exit 1
    fi
done

# pyserial, for row 3: Debian's python3-serial, installed here when it is missing and apt can.
pyserial=()
if [ ! -x "$python" ]; then
    pyserial=(--no-pyserial "no $python")
elif ! "$python" -c 'import serial' 2>/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "bench: installing python3-serial" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q python3-serial >&2 ||
            { apt-get update -q >&2 && apt-get install -y -q python3-serial >&2; }
    fi
    if ! "$python" -c 'import serial' 2>/dev/null; then
        pyserial=(--no-pyserial "python3-serial not installed")
    fi
fi
if [ ${#pyserial[@]} -eq 0 ]; then
    pyserial=(--python "$python" --script "$here/pyserial_transfer.py")
fi

# One benchmark program: its rows go to the table, its talk to stderr; a failure is a row of its own.
# It is given RUN_TIMEOUT seconds (120 unless set).
run() {
    local label=$1
    shift
    echo "bench: $label" >&2
    local out
    out=$(timeout "${RUN_TIMEOUT:-120}" "$@")
    local code=$?
    printf '%s\n' "$out" | grep '^ROW|' >>"$rows"
    printf '%s\n' "$out" | grep -v '^ROW|' | grep -v '^$' >&2
    if [ $code -ne 0 ]; then
        echo "ROW|-|$label|failed (exit status $code)|-|-|-|NO" >>"$rows"
        status=1
    fi
}

run "transfers and pyserial" "$build/korvane-bench" transfers "${pyserial[@]}"
if command -v taskset >/dev/null 2>&1 && taskset -c 0,1 true 2>/dev/null; then
    run "transfers on two CPUs" taskset -c 0,1 "$build/korvane-bench" transfers --pinned
else
    echo "ROW|1p, 2p|Transfers under taskset -c 0,1|skipped: taskset cannot pin to CPUs 0 and 1|-|-|≥ 0.9|skipped" >>"$rows"
fi
run "line rate" "$build/korvane-bench" line
run "latency" "$build/korvane-bench" latency
run "cost of waiting" "$build/korvane-bench" wait
run "XOFF with no call" "$build/korvane-bench" xoff
run "lone cells" "$build/korvane-bench" cells
run "replay of a recording" "$build/korvane-bench" replay
run "host overhead" "$build/korvane-bench-host" --benchmark_color=false
run "network transfers and pyserial" "$build/korvane-bench-net" transfers "${pyserial[@]}"
run "network round trip" "$build/korvane-bench-net" latency
run "capture beside a stream" "$build/korvane-bench-net" capture
run "polls under a flood" "$build/korvane-bench-net" flood
# The Calc recorder in a real office (bench/calc_record.py), where the tree built the extension and
# LibreOffice is installed: rows against slots, the office's CPU, a chart over a long log, a stream.
if [ -f "$build/korvane.oxt" ] && [ -x /usr/bin/soffice ] && "$python" -c 'import uno' 2>/dev/null; then
    for measure in rows cpu chart stream; do
        run "Calc recorder: $measure" "$python" "$here/calc_record.py" "$build/korvane.oxt" "$measure"
    done
    # 13e, a stream into the recorder with a live window and a chart on it: ten minutes unless
    # KORVANE_BENCH_WINDOW_SECONDS says otherwise (for a quick run).
    window_seconds=${KORVANE_BENCH_WINDOW_SECONDS:-600}
    RUN_TIMEOUT=$((window_seconds + 240)) run "Calc recorder: live window" "$python" "$here/calc_record.py" \
        "$build/korvane.oxt" window "$window_seconds"
else
    echo "ROW|13|Calc recorder (bench/calc_record.py)|skipped: no korvane.oxt, LibreOffice or python3-uno|-|-|-|skipped" >>"$rows"
fi
run "capture into fields" "$build/korvane-bench-capture" 60
run "capture into SQLite" "$build/korvane-bench-store" capture 60
run "kills of a SQLite log" "$build/korvane-bench-store" kill 20
# Row 24: eight logs into one PostgreSQL server restarted twice, 10 min (KORVANE_BENCH_PG_SECONDS
# shortens it); its own bound, past the run's length.
RUN_TIMEOUT=$((${KORVANE_BENCH_PG_SECONDS:-600} + 300)) run "logs into PostgreSQL" \
    "$python" "$here/pg_logs.py" "$build/xlsheet" "$here/.."

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo
echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r), $(date -u +%Y-%m-%d)."
echo
echo "| # | Benchmark | Korvane | Reference | Ratio | Aim | Met |"
echo "|---|---|---|---|---|---|---|"
while IFS='|' read -r _ number name korvane reference ratio aim met; do
    echo "| $number | $name | $korvane | $reference | $ratio | $aim | $met |"
done <"$rows"
exit $status
