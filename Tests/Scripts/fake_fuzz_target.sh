#!/usr/bin/env bash
# A stand-in for a libFuzzer target, for the fuzz stage's own test. What it does comes from its name:
#   fuzz_ok*           runs its time and ends well
#   fuzz_hang_once     times out in the fuzz run; its timeout input then runs in time
#   fuzz_hang_always   times out in the fuzz run and again on its timeout input
#   fuzz_crash         ends with a sanitizer report
# It records its arguments and how many stand-ins were running at once in $FAKE_STATE.
set -u
name=$(basename "$0")
state=${FAKE_STATE:?}
prefix="" total="" limit="" input=""
for arg in "$@"; do
  case $arg in
    -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;;
    -max_total_time=*) total=${arg#-max_total_time=} ;;
    -timeout=*) limit=${arg#-timeout=} ;;
    -*) ;;
    *) input=$arg ;;
  esac
done

mkdir -p "$state/running"
if [ -f "$input" ]; then
  # The timeout input run again: it must run alone, with the fuzz run's limit.
  echo "$(ls "$state/running" | wc -l) $limit" >"$state/$name.again"
  if [ "$name" = fuzz_hang_always ]; then
    echo "==1== ERROR: libFuzzer: timeout after $((limit + 1)) seconds"
    exit 70
  fi
  echo "Executed $input in 3 ms"
  exit 0
fi

echo "$total $limit" >"$state/$name.args"
touch "$state/running/$name"
echo "$name" >>"$state/started"
# Notes how many run now; waits (a few seconds at most) while fewer than FAKE_TOGETHER run and some
# of the FAKE_TARGETS stand-ins have yet to start, so that a slow start on a loaded machine still
# shows the targets that may run together.
note() {
  (
    flock 9
    local now most
    now=$(ls "$state/running" | wc -l)
    most=$(cat "$state/most" 2>/dev/null || echo 0)
    [ "$now" -gt "$most" ] && echo "$now" >"$state/most"
    echo "$now"
  ) 9>"$state/lock"
}
for _ in $(seq 200); do
  now=$(note)
  [ "$now" -ge "${FAKE_TOGETHER:-1}" ] && break
  [ "$(wc -l <"$state/started")" -ge "${FAKE_TARGETS:-1}" ] && break
  sleep 0.05
done
sleep 0.2
note >/dev/null
rm -f "$state/running/$name"
echo "#512 pulse  cov: 10 ft: 12 corp: 3/9b lim: 4 exec/s: 77 rss: 30Mb"
case $name in
  fuzz_hang_*)
    echo "==1== ERROR: libFuzzer: timeout after $((limit + 1)) seconds"
    echo "slow" >"${prefix}timeout-0123abcd"
    exit 70
    ;;
  fuzz_crash)
    echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"
    echo "boom" >"${prefix}crash-4567cdef"
    exit 1
    ;;
esac
echo "stat::number_executed_units: 1234"
echo "stat::average_exec_per_sec:     1234"
exit 0
