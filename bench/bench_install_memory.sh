#!/bin/sh
# Peak memory of the whole installer program against the largest file it installs: a medium of one
# large file (and a few small ones) written with the project's archive writer, stored as it is or
# compressed, installed as loose files and into an archive. Prints the install's time, the installer's
# peak resident size (the child's ru_maxrss, through time -f %M) and its ratio to the large file, with
# the load average.
#
# The files go by plain repacks ("raw"); KESTRUNE_BENCH_CONVERTERS="raw copypatch patch" also installs
# them by copy-patches of files that are no patch (as the patch compiler writes them for files a patch
# adds), by binary patches of an old version of each large file (a small run-length packed patch,
# which a large file takes in ranges); "ogg" installs each large file as a WAV file of that size decoded
# from an Ogg Vorbis sound (stored or compressed in the medium's archive), "cpog" as the same WAV file
# made by a "CPOG" patch that carries the sound.
#
# Usage: bench_install_memory.sh <build folder> [MiB of the large file, default 1024] [count of large
# files, default 1] [installer options...]
set -eu
build=$1
mib=${2:-1024}
count=${3:-1}
shift $(( $# < 3 ? $# : 3 ))
. "$(dirname "$0")/InstallBenchSetup.sh"

for converter in ${KESTRUNE_BENCH_CONVERTERS:-raw}; do
for kind in stored compressed; do
  for target in file vka; do
    rm -rf "$work/medium" "$work/game"
    "$tool" --large "$work/medium" "$mib" "$kind" "$target" "$count" "$converter" > /dev/null
    before=$(load)
    /usr/bin/time -f "%M %e" -o "$work/rss.txt" \
      "$installer" --path "$work/medium/medium/" --errors "$work/messages.log" --destination "$work/game" "$@" \
      > "$work/output.txt" 2>&1 || { echo "the install failed:"; cat "$work/messages.log"; exit 1; }
    if [ "$target" = file ] && ! diff -r -q "$work/medium/payload" "$work/game" > /dev/null; then
      echo "the installed files differ from the payload"
      exit 1
    fi
    rss=$(tail -n 1 "$work/rss.txt" | cut -d' ' -f1)
    seconds=$(tail -n 1 "$work/rss.txt" | cut -d' ' -f2)
    awk -v rss="$rss" -v seconds="$seconds" -v mib="$mib" -v count="$count" -v kind="$kind" -v target="$target" -v load="$before" -v converter="$converter" 'BEGIN {
      printf "%-9s %-10s %2d x %5d MiB into %-10s  %6.2f s  peak RSS %7.1f MiB  RSS / largest file %.2f (goal: under 512 MiB whatever the files), load %s\n",
        converter, kind, count, mib, target == "vka" ? "an archive" : "files", seconds, rss / 1024, rss / 1024 / mib, load }'
  done
done
done
