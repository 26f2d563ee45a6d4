#!/bin/sh
# The whole installer program against the system's own tools on one payload, in one run: a medium of
# loose files written with the project's archive writer (stored as they are, or compressed) installed
# fresh and then again over the installed copy (an upgrade, twice: at once, with the old files still in
# memory, and once their cached pages are dropped), beside `cp -r` of the same files and
# `tar -xzf` of a gzip'ed tar of them, each followed by a sync. Runs alternate (installer, cp, tar,
# upgrade, ...) so a change of the machine's load meets every one alike; medians are printed, with the
# load average beside each ratio. The upgraded tree of one run is then deleted with plain unlinks, 16 at a
# time, and a sync, before the next run's fresh install: the file system's own cost of freeing the old
# files, which an upgrade pays and a fresh install does not, printed beside the upgrade's extra time.
# Then block copies of a benchmark medium into an archive (below), from the installer's own sector size
# and from another one, and one large random file into an archive by a block copy against the same
# file decoded and compressed again and against `cp` of it.
# Every timed run starts after the same touch of fresh memory (`settle`, InstallBenchSetup.sh). Runs
# take place below $TMPDIR (default /tmp): point it at another file system to measure that one.
#
# Usage: bench_install.sh <build folder> [MiB, default 1024] [runs, default 3] [installer options...]
# (for example --noverify 1: the installer writes without reading each block back)
# KESTRUNE_BENCH_PARTS=block-copies runs only the block copies (both media), KESTRUNE_BENCH_PARTS=one-file
# only the large random file's, KESTRUNE_BENCH_SECTORS="16384" only the given sector sizes of the
# benchmark medium's, KESTRUNE_BENCH_FILE_MIB the large file's size (default 1024).
set -eu
build=$1
mib=${2:-1024}
runs=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
. "$(dirname "$0")/InstallBenchSetup.sh"

# timed_install <what> <times file> [installer options...]: one run of the installer on the medium of
# $kind into $work/game, after `settle`, timed with the sync after it.
timed_install() {
  what=$1
  times=$2
  shift 2
  settle
  start=$(now)
  "$installer" --path "$work/$kind/medium/" --errors "$work/messages.log" --destination "$work/game" "$@" \
    > "$work/output.txt" 2>&1 || { echo "the $what failed:"; cat "$work/messages.log"; exit 1; }
  sync
  sub "$(now)" "$start" >> "$times"
}

# measured_install <what> <medium folder> [installer options...]: one run of the installer on the medium
# in <medium folder>/medium/ into $work/game (removed first), after `settle`, timed with the sync after
# it; its wall time goes to <medium folder>/install.t, its processor time to cpu.t and its peak resident
# size (MiB) to rss.t there.
measured_install() {
  what=$1
  folder=$2
  shift 2
  rm -rf "$work/game"
  sync
  settle
  start=$(now)
  /usr/bin/time -f "%U %S %M" -o "$work/usage.txt" "$installer" --path "$folder/medium/" --errors "$work/messages.log" \
    --destination "$work/game" "$@" > "$work/output.txt" 2>&1 || { echo "the $what failed:"; cat "$work/messages.log"; exit 1; }
  sync
  sub "$(now)" "$start" >> "$folder/install.t"
  awk '{ print $1 + $2 }' "$work/usage.txt" >> "$folder/cpu.t"
  awk '{ print $3 / 1024 }' "$work/usage.txt" >> "$folder/rss.t"
}

kinds="stored compressed"
[ -n "${KESTRUNE_BENCH_PARTS:-}" ] && kinds=""
for kind in $kinds; do
  rm -rf "$work/$kind"
  "$tool" --payload "$work/$kind" "$mib" "$kind" > /dev/null
  tar -czf "$work/$kind/payload.tar.gz" -C "$work/$kind/payload" .
  : > "$work/$kind/install.t"; : > "$work/$kind/upgrade.t"; : > "$work/$kind/cp.t"; : > "$work/$kind/tar.t"
  : > "$work/$kind/delete.t"; : > "$work/$kind/upgrade-uncached.t"
  loads=""
  run=0
  while [ "$run" -lt "$runs" ]; do
    loads="$loads $(load)"
    if [ -d "$work/game" ]; then
      start=$(now)
      find "$work/game" -type f -print0 | xargs -0 -r -n 64 -P 16 rm -f
      rm -rf "$work/game"
      sync
      sub "$(now)" "$start" >> "$work/$kind/delete.t"
    fi
    rm -rf "$work/game" "$work/copy" "$work/untar"
    sync
    timed_install install "$work/$kind/install.t" "$@"

    settle
    start=$(now)
    cp -r "$work/$kind/payload" "$work/copy"
    sync
    sub "$(now)" "$start" >> "$work/$kind/cp.t"

    mkdir -p "$work/untar"
    settle
    start=$(now)
    tar -xzf "$work/$kind/payload.tar.gz" -C "$work/untar"
    sync
    sub "$(now)" "$start" >> "$work/$kind/tar.t"

    # The same medium over the installed product: every file is replaced.
    timed_install upgrade "$work/$kind/upgrade.t" "$@"

    # Once more over a product that is no longer in memory, as one installed days ago: right after an
    # install every old file is still cached, and the upgrade holds those pages beside the new ones.
    uncache "$work/game"
    timed_install upgrade "$work/$kind/upgrade-uncached.t" "$@"
    run=$((run + 1))
  done
  if ! diff -r -q "$work/$kind/payload" "$work/game" > /dev/null; then
    echo "the installed files differ from the payload"
    exit 1
  fi
  install=$(median < "$work/$kind/install.t")
  upgrade=$(median < "$work/$kind/upgrade.t")
  uncached=$(median < "$work/$kind/upgrade-uncached.t")
  cpt=$(median < "$work/$kind/cp.t")
  tart=$(median < "$work/$kind/tar.t")
  files=$(find "$work/$kind/payload" -type f | wc -l)
  echo "$kind payload: $files files, $mib MiB; medians of $runs alternated runs (load average at each run:$loads)"
  printf '  install %6.2f s   upgrade %6.2f s   cp -r %6.2f s   tar -xzf %6.2f s\n' "$install" "$upgrade" "$cpt" "$tart"
  if [ "$kind" = stored ]; then
    printf '  ratio install / cp -r: %.2f (goal for this pass-through install: at most 1.5), load %s\n' \
      "$(div "$install" "$cpt")" "$(load)"
  else
    printf '  ratio install / tar -xzf: %.2f (goal for a compressed install: at most 0.5), load %s\n' \
      "$(div "$install" "$tart")" "$(load)"
  fi
  printf '  ratio upgrade / install: %.2f (goal: at most 1.1), load %s\n' "$(div "$upgrade" "$install")" "$(load)"
  printf '  upgrade of a product no longer in memory %.2f s, ratio to the install %.2f, load %s\n' \
    "$uncached" "$(div "$uncached" "$install")" "$(load)"
  if [ -s "$work/$kind/delete.t" ]; then
    printf '  upgrade - install %.2f s; the upgraded files deleted alone, 16 at a time, with a sync: %.2f s\n' \
      "$(sub "$upgrade" "$install")" "$(median < "$work/$kind/delete.t")"
  fi
  rm -rf "$work/$kind" "$work/game" "$work/copy" "$work/untar"
done

# Block copies: a medium of 6,000 files and four of 200 MiB (two of noise), compressed, copied into an
# archive. In the installer's own 16 KiB sectors every file's stored sectors are taken as they are: the
# install against `cp -r` of the payload and against `cat` of the medium's archive into one file (the
# bytes an ideal copy writes), each with a sync, with the installer's processor time and peak memory. In
# 4 KiB sectors the copies are decoded and compressed again (the differing-sector case).
sectors=${KESTRUNE_BENCH_SECTORS:-16384 4096}
[ "${KESTRUNE_BENCH_PARTS:-}" = one-file ] && sectors=""
for sector in $sectors; do
  medium="$work/bench-$sector"
  rm -rf "$medium"
  "$tool" --bench "$medium" "$sector" > /dev/null
  : > "$medium/install.t"; : > "$medium/cp.t"; : > "$medium/cat.t"; : > "$medium/cpu.t"; : > "$medium/rss.t"
  loads=""
  run=0
  while [ "$run" -lt "$runs" ]; do
    loads="$loads $(load)"
    rm -rf "$work/copy" "$work/one"
    measured_install "block-copy install" "$medium" "$@"

    settle
    start=$(now)
    cp -r "$medium/payload" "$work/copy"
    sync
    sub "$(now)" "$start" >> "$medium/cp.t"

    settle
    start=$(now)
    cat "$medium/medium/PayloadData.VKA" > "$work/one"
    sync
    sub "$(now)" "$start" >> "$medium/cat.t"
    run=$((run + 1))
  done
  "$tool" --check "$medium" "$work/game" > "$work/check.txt" || { cat "$work/check.txt"; exit 1; }
  install=$(median < "$medium/install.t")
  cpt=$(median < "$medium/cp.t")
  catt=$(median < "$medium/cat.t")
  echo "block copies from $sector-byte sectors: $(sed -n 's/^check: Payload.VKA: //p' "$work/check.txt");" \
    "medians of $runs alternated runs (load average at each run:$loads)"
  printf '  install %6.2f s   cp -r %6.2f s   cat %6.2f s   processor %5.2f s   peak RSS %6.1f MiB\n' "$install" "$cpt" "$catt" \
    "$(median < "$medium/cpu.t")" "$(median < "$medium/rss.t")"
  if [ "$sector" -eq 16384 ]; then
    printf '  ratio install / cp -r: %.2f (goal: at most 1.0), load %s\n' "$(div "$install" "$cpt")" "$(load)"
    printf '  ratio install / cat: %.2f (goal: at most 1.5), load %s\n' "$(div "$install" "$catt")" "$(load)"
    printf '  processor time %.2f s (goal: at most 3 s), peak RSS %.1f MiB (goal: under 512 MiB), load %s\n' \
      "$(median < "$medium/cpu.t")" "$(median < "$medium/rss.t")" "$(load)"
  else
    printf '  ratio install / cp -r: %.2f (goal for differing sectors: at most 1.5), load %s\n' "$(div "$install" "$cpt")" "$(load)"
  fi
  rm -rf "$medium" "$work/game" "$work/copy" "$work/one"
done

# One large random file (compressed in the installer's 16 KiB sectors, so every sector is kept as it
# is) into an archive: by a block copy ("vkacopy", its stored sectors taken as they are, decoded once
# for the check) and by the pass-through ("raw", decoded and compressed again), against `cp` of the
# file, each with a sync. Goals: the block copy at most 1.0 times the recompress path and at most 1.0
# times `cp`.
fmib=${KESTRUNE_BENCH_FILE_MIB:-1024}
for converter in vkacopy raw; do
  rm -rf "$work/one-$converter"
  "$tool" --files "$work/one-$converter" 16384 compressed "$converter" "random:$((fmib * 1048576))" > /dev/null
  : > "$work/one-$converter/install.t"; : > "$work/one-$converter/cpu.t"; : > "$work/one-$converter/rss.t"
done
: > "$work/one-cp.t"
loads=""
run=0
while [ "$run" -lt "$runs" ]; do
  loads="$loads $(load)"
  for converter in vkacopy raw; do
    measured_install "$converter install" "$work/one-$converter" "$@"
    if [ "$run" -eq 0 ]; then
      "$tool" --check "$work/one-$converter" "$work/game" > "$work/check.txt" || { cat "$work/check.txt"; exit 1; }
    fi
  done
  rm -rf "$work/game" "$work/copy"
  sync
  settle
  start=$(now)
  cp "$work/one-raw/payload/Files/random-$((fmib * 1048576)).dat" "$work/copy"
  sync
  sub "$(now)" "$start" >> "$work/one-cp.t"
  run=$((run + 1))
done
copyt=$(median < "$work/one-vkacopy/install.t")
rawt=$(median < "$work/one-raw/install.t")
cpt=$(median < "$work/one-cp.t")
echo "one random file of $fmib MiB into an archive: medians of $runs alternated runs (load average at each run:$loads)"
printf '  block copy %6.2f s (processor %5.2f s)   decoded and compressed again %6.2f s (processor %5.2f s)   cp %6.2f s\n' \
  "$copyt" "$(median < "$work/one-vkacopy/cpu.t")" "$rawt" "$(median < "$work/one-raw/cpu.t")" "$cpt"
printf '  ratio block copy / recompress: %.2f (goal: at most 1.0), load %s\n' "$(div "$copyt" "$rawt")" "$(load)"
printf '  ratio block copy / cp: %.2f (goal: at most 1.0), load %s\n' "$(div "$copyt" "$cpt")" "$(load)"
rm -rf "$work/one-vkacopy" "$work/one-raw" "$work/game" "$work/copy"
