#!/usr/bin/env bash
# A Windows peer's cost at rest and its stop latency, under Wine, before and
# after a change, side by side in one run:
#
#   tests/win32/bench-peer-wakeups.sh BEFORE_DIR AFTER_DIR [ROUNDS]
#
# Each DIR is a Windows build tree holding moxctrl.exe and moxpeer/moxpeer.exe
# (for example build-win32 of two checkouts). For each build, group Rechts
# (PELKAR and DUMERA, copies of that moxpeer.exe with no parameter file) is
# started in a temporary installation, and:
#   - idle wake-ups per second and peer: the context switches of all of each
#     peer's threads (as Linux counts them for the Wine process) over 10 s
#     at rest, averaged over the two peers;
#   - stop latency: `moxctrl F` of that build, ROUNDS times (default 20),
#     the time from the last reset to the last acknowledgement as the trace
#     gives it ("wait: all set after N ms"), median and 90th percentile;
#   - for the after build also with the before build's moxctrl, a controller
#     that only resets (no bell), which the peer's fallback look answers.
# The machine's other load shows in the figures; compare the rows of one run.
set -euo pipefail

[[ $# -ge 2 && $# -le 3 ]] || { echo "usage: $0 BEFORE_DIR AFTER_DIR [ROUNDS]" >&2; exit 2; }
before=$(cd "$1" && pwd) after=$(cd "$2" && pwd) rounds=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
export MOX_WINEPREFIX=${MOX_WINEPREFIX:-$after/wineprefix}
work=$(mktemp -d)
cleanup() {
  "$here/wine-run.sh" --kill || true
  rm -rf "$work"
}
trap cleanup EXIT

wine_run() { "$here/wine-run.sh" "$@"; }

install() {  # BUILD NAME: an installation with that build's peer as Rechts
  local dir=$work/$2/MOX/GENERATOR/COMM
  mkdir -p "$dir"
  cp "$1/moxpeer/moxpeer.exe" "$dir/PELKAR.EXE"
  cp "$1/moxpeer/moxpeer.exe" "$dir/DUMERA.EXE"
}

switches() {  # PID: context switches of all its threads so far
  local total=0 f n
  for f in /proc/"$1"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

idle() {  # NAME: wake-ups per second and peer of the running Rechts peers
  local pids=() p sum0=0 sum1=0
  for p in PELKAR DUMERA; do
    pids+=("$(pgrep -f "$(basename "$work").$1.MOX.GENERATOR.COMM.$p.EXE" | head -1)")
  done
  sleep 2  # past the start
  for p in "${pids[@]}"; do sum0=$((sum0 + $(switches "$p"))); done
  sleep 10
  for p in "${pids[@]}"; do sum1=$((sum1 + $(switches "$p"))); done
  awk -v d=$((sum1 - sum0)) 'BEGIN {printf "%.1f", d / 10 / 2}'
}

stops() {  # CONTROLLER NAME: median and p90 of ROUNDS stops, in ms
  local controller=$1 name=$2 i times=()
  for ((i = 0; i < rounds; i++)); do
    (cd "$work/$name" && wine_run "$controller" N >/dev/null 2>&1)
    local t
    t=$(cd "$work/$name" && MOXCTRL_TRACE=1 WINEDEBUG=-all wine_run "$controller" F 2>&1 >/dev/null |
      sed -n 's/.*wait: all set after \([0-9]*\) ms.*/\1/p' | tr -d '\r')
    times+=("${t:-99999}")
  done
  printf '%s\n' "${times[@]}" | sort -n |
    awk '{v[NR] = $1} END {printf "median %d ms, p90 %d ms", v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)]}'
}

wine_run --init
install "$before" before
install "$after" after
printf '%-44s %-22s %s\n' "peer / controller" "idle wake-ups/s/peer" "stop latency ($rounds stops)"
for row in "before:$before:$before" "after:$after:$after" "after, controller that only resets:$after:$before"; do
  IFS=: read -r label peer_build controller_build <<<"$row"
  name=${label%%,*}
  (cd "$work/$name" && MOXCTRL_TRACE= wine_run "$controller_build/moxctrl.exe" N >/dev/null 2>&1)
  rate=$(idle "$name")
  (cd "$work/$name" && wine_run "$controller_build/moxctrl.exe" F >/dev/null 2>&1)
  latency=$(stops "$controller_build/moxctrl.exe" "$name")
  printf '%-44s %-22s %s\n' "$label" "$rate" "$latency"
done
