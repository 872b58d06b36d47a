#!/usr/bin/env bash
# A bridged instrument in real time: jalv runs it as a JACK client of a server of our own on the
# dummy driver (256 frames at 48 kHz, realtime mode), JACK's sequencer sends it a note every half
# second, and beside it the floor: JACK's own native jack_midisine, fed by the same sequencer,
# in the same server over the same seconds. Prints each client's xruns (as the server names
# them) and the distribution of the bridge's run() times against the period.
#
#   bench/lv2_jack_bench.sh [--seconds N] [--plugin DLL] [--pipeline]
#
# The build folders come from ORVANE_BENCH_WINDOWS_BUILD (default build/windows) and
# ORVANE_BENCH_NATIVE_BUILD (default build/linux-release), both already built; Wine runs in
# ORVANE_WINEPREFIX (default build/bench-prefix).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
seconds=60
plugin=$root/../shared/plugins/Nekobi-vst.dll
pipeline=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --pipeline) pipeline=(--pipeline); shift ;;
    *) echo "usage: bench/lv2_jack_bench.sh [--seconds N] [--plugin DLL] [--pipeline]" >&2; exit 2 ;;
  esac
done
windows_build=${ORVANE_BENCH_WINDOWS_BUILD:-build/windows}
native_build=${ORVANE_BENCH_NATIVE_BUILD:-build/linux-release}
export ORVANE_WINEPREFIX=${ORVANE_WINEPREFIX:-$root/build/bench-prefix}
export ORVANE_VST2_WORKER=$windows_build/orvane-vst2-worker.exe
export ORVANE_VST2_LAUNCHER=$root/scripts/wine-run

scratch=$(mktemp -d)
jackd_pid=
jalv_pid=
others=()
cleanup() {
  # jalv ends at the end of its input; the others on SIGTERM.
  exec 8>&- 2>/dev/null || true
  if [ -n "$jalv_pid" ]; then wait "$jalv_pid" 2>/dev/null || true; fi
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$jackd_pid" ]; then kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

bundles=$scratch/bundles
uri=$("$native_build/orvane-vst2" lv2 "$plugin" "${pipeline[@]}" --bundle-dir "$bundles" |
  grep -o 'urn:[^ ]*' | head -n 1)
export LV2_PATH=$bundles:/usr/lib/lv2
export JACK_DEFAULT_SERVER=orvane-lv2-bench-$$
export JACK_NO_AUDIO_RESERVATION=1
export JACK_NO_START_SERVER=1
export ORVANE_LV2_RUN_TIMES=$scratch/run-times
scripts/wine-run --prepare

jackd -R -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$scratch/jackd.log" 2>&1 &
jackd_pid=$!
# jack_wait -w gives up when it meets the socket before the server accepts clients on it.
for _ in $(seq 100); do [ "$(jack_wait -c 2>/dev/null)" = running ] && break; sleep 0.1; done
fifo=$scratch/jalv-input
mkfifo "$fifo"
jalv -n bridged "$uri" <"$fifo" >"$scratch/jalv.log" 2>&1 &
jalv_pid=$!
exec 8>"$fifo"
for _ in $(seq 300); do
  ports=$(jack_lsp 2>/dev/null)
  if grep -q bridged:out_1 <<<"$ports" && grep -q bridged:midi_in <<<"$ports"; then break; fi
  sleep 0.1
done
jack_midisine >/dev/null 2>&1 8>&- &
others+=($!)
# Middle C for a quarter second every half second, to both.
jack_midiseq seq 24000 0 60 12000 >/dev/null 2>&1 8>&- &
others+=($!)
for _ in $(seq 50); do jack_connect seq:out bridged:midi_in 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do jack_connect seq:out midisine:midi_in 2>/dev/null && break; sleep 0.1; done

count() { grep -c "$1" "$scratch/jackd.log" || true; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
bridged_before=$(count 'client = bridged was not finished')
native_before=$(count 'client = midisine was not finished')
all_before=$(count 'XRun')
jack_rec -f "$scratch/played.wav" -d "$seconds" bridged:out_1 >/dev/null 2>&1
bridged=$(($(count 'client = bridged was not finished') - bridged_before))
native=$(($(count 'client = midisine was not finished') - native_before))
all=$(($(count 'XRun') - all_before))
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
cycles=$((seconds * 48000 / 256))
echo "cycles of 5.33 ms in ${seconds} s: $cycles"
echo "xruns of the bridged client (jalv, the bridge, the worker): $bridged"
echo "xruns of the native client (jack_midisine), the floor:      $native"
echo "xruns the server counted in all (any client, incl. sequencer and recorder): $all"

# The end of its input ends jalv, which unloads the bridge, which writes its run() times.
exec 8>&-
wait "$jalv_pid" || true
jalv_pid=
if [ -s "$scratch/run-times" ]; then
  awk -v period=5333 '
    $1 == "longest_us" { longest = $2; next }
    { total += $2; n[NR] = $2; from[NR] = $1; lines = NR; if ($1 >= 5300) over += $2 }
    END {
      median_at = total / 2; p99_at = total * 0.99; p999_at = total * 0.999; seen = 0
      for (i = 1; i <= lines; i++) {
        seen += n[i]
        if (median == "" && seen >= median_at) median = from[i]
        if (p99 == "" && seen >= p99_at) p99 = from[i]
        if (p999 == "" && seen >= p999_at) p999 = from[i]
      }
      printf "bridge run() times over %d blocks (100 us steps): median %d-%d us, p99 %d-%d us, p99.9 %d-%d us, longest %d us\n",
        total, median, median + 100, p99, p99 + 100, p999, p999 + 100, longest
      printf "run() calls of 5.3 ms or longer (the period is 5.33 ms): %d\n", over
    }' "$scratch/run-times"
else
  echo "no run() times were written (jalv did not unload the bridge)" >&2
fi
