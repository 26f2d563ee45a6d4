#!/bin/sh
# How the whole installer program scales with the cores it may use: one compressed medium (written with
# the project's archive writer) installed fresh with the program pinned by taskset to the first 1, 2, 4,
# 8 and 15 processors (only those the machine has), the core counts alternated run by run so a change of
# the machine's load meets every one alike. Prints the median seconds of each count, its speed-up over
# one core, and the ratios the pipeline is held to, with the load average beside them.
#
# The target "vka" (the default) repacks every file into an archive of the install folder, as a game's
# data is installed: each file is decompressed and compressed again, the work the cores share. The target
# "file" writes loose files, where decompression is light and the disk sets the pace.
#
# Usage: bench_install_cores.sh <build folder> [MiB, default 1024] [runs, default 3] [vka|file]
#                               [installer options...]
set -eu
build=$1
mib=${2:-1024}
runs=${3:-3}
target=${4:-vka}
shift $(( $# < 4 ? $# : 4 ))
case "$target" in vka|file) ;; *) echo "the target is vka or file, not $target"; exit 2 ;; esac
. "$(dirname "$0")/InstallBenchSetup.sh"

processors=$(nproc --all)
counts=""
for n in 1 2 4 8 15; do [ "$n" -le "$processors" ] && counts="$counts $n"; done

"$tool" --payload "$work/data" "$mib" compressed "$target" > /dev/null
loads=""
run=0
while [ "$run" -lt "$runs" ]; do
  for n in $counts; do
    loads="$loads $(load)"
    rm -rf "$work/game"
    sync
    start=$(now)
    taskset -c "0-$((n - 1))" "$installer" --path "$work/data/medium/" --errors "$work/messages.log" \
      --destination "$work/game" "$@" > "$work/output.txt" 2>&1 ||
      { echo "the install on $n cores failed:"; cat "$work/messages.log"; exit 1; }
    sync
    sub "$(now)" "$start" >> "$work/cores-$n.t"
  done
  run=$((run + 1))
done
if [ "$target" = file ] && ! diff -r -q "$work/data/payload" "$work/game" > /dev/null; then
  echo "the installed files differ from the payload"
  exit 1
fi
files=$(find "$work/data/payload" -type f | wc -l)
echo "compressed payload: $files files, $mib MiB, into $([ "$target" = vka ] && echo an archive || echo loose files); medians of $runs alternated runs (load average at each run:$loads)"
one=$(median < "$work/cores-1.t")
for n in $counts; do
  t=$(median < "$work/cores-$n.t")
  printf '  %2d cores  %7.2f s  speed-up over one core %5.2f\n' "$n" "$t" "$(div "$one" "$t")"
done
if [ -f "$work/cores-8.t" ]; then
  printf '  ratio 8 cores / 1 core (speed-up, goal at least 6): %.2f, load %s\n' \
    "$(div "$one" "$(median < "$work/cores-8.t")")" "$(load)"
fi
if [ -f "$work/cores-15.t" ]; then
  printf '  ratio 15 cores / 8 cores (speed-up, goal above 1): %.2f, load %s\n' \
    "$(div "$(median < "$work/cores-8.t")" "$(median < "$work/cores-15.t")")" "$(load)"
fi
if [ -f "$work/cores-2.t" ]; then
  printf '  ratio 2 cores / 1 core (speed-up, above 1 when a second core helps): %.2f, load %s\n' \
    "$(div "$one" "$(median < "$work/cores-2.t")")" "$(load)"
fi
