#!/bin/sh
# The streamed install against a download and a local install of the same bytes. Two media: one large
# file (make_sample_medium --large, stored, installed as a loose file) and the sample's 3,000 small files
# (make_sample_medium). For each, nginx on a free loopback port serves the data archive (the large
# one as it is, the sample's in its transport layout of 16 KiB blocks with their digests), and in
# alternated runs, each after the same touch of fresh memory, it times:
#   - the streamed install: the installer on the medium without its data archive, which it streams;
#   - curl of the same bytes (every file the server holds for it) to files, with a sync;
#   - the local install of the medium with its data archive on the disk, with a sync;
#   - the SHA-256 of the same bytes (openssl, from the page cache), what the medium's pins cost.
# Each run's wall time (with the sync) and processor time (user and system, of the run's processes)
# are taken; what a run removes of the last run's output (the game folder, the fetched files) is
# removed before its timing starts. It prints the medians of both for all three, and the goals it
# checks: streamed / local at most 1.3 in wall time and at most 1.5 in processor time (a streamed
# install that costs what a local one does keeps up on a loaded machine), with the load average
# beside each ratio; streamed / (curl + local) (for the large file at most 0.8: the download overlaps the
# install) too, and curl / local, the least a streamed install's wall time can be against the local install's.
# For the large file also streamed / curl (at most 1.0: a streamed install costs no more than its
# download, synced) and the streamed install's processor time against the local install's plus the
# pins' SHA-256 (at most 1.0).
#
# Usage: bench_streamed_install.sh <build folder> [MiB of the large file, default 512] [runs, default 3]
set -eu
build=$1
mib=${2:-512}
runs=${3:-3}
. "$(dirname "$0")/InstallBenchSetup.sh"
command -v curl > /dev/null || { echo "curl is not installed" >&2; exit 1; }

# The medium's server, as the README's streamed install starts it: nginx on a free loopback port, and
# the streamed medium's manifest naming it. start_server <medium folder> sets $url.
serve="$(cd "$(dirname "$0")/.." && pwd)/scripts/serve_sample.sh"
serving=""
start_server() {
  serving=$1
  url=$("$serve" start "$1" "$tool" | tail -n 1)
  [ -n "$url" ] || { echo "the server of $1 did not start" >&2; exit 1; }
}
stop_server() {
  [ -z "$serving" ] || "$serve" stop "$serving"
  serving=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# The processor time (user + system, in seconds) of the shell's children that had ended, from the
# output of `times` (which must run in this shell, not in a command substitution's).
cpu_of() { awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"; }

# timed <times file> <command...>: the command after `settle` and the removal of the last run's output,
# timed with a sync after it; "<wall seconds> <processor seconds>" goes to the times file.
timed() {
  times=$1
  shift
  rm -rf "$work/game" "$work/fetched"
  settle
  times > "$work/before.txt"
  start=$(now)
  "$@" > "$work/output.txt" 2>&1 || { echo "failed: $*"; tail -n 5 "$work/output.txt"; cat "$work/messages.log" 2>/dev/null; exit 1; }
  times > "$work/after.txt"
  sync
  echo "$(sub "$(now)" "$start") $(sub "$(cpu_of "$work/after.txt")" "$(cpu_of "$work/before.txt")")" >> "$times"
}
install_from() { "$installer" --path "$1" --errors "$work/messages.log" --destination "$work/game"; }
fetch_all() {
  mkdir -p "$work/fetched"
  for name in $served; do curl -sf -o "$work/fetched/$name" "$url$name"; done
}
hash_all() { for name in $served; do openssl dgst -sha256 "$folder/server/$name"; done; }
# The median of a times file's column (1: wall, 2: processor).
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }

for medium in large sample; do
  folder="$work/$medium"
  rm -rf "$folder"
  if [ "$medium" = large ]; then
    # The large file's server holds its archive as it is; the sample's its transport layout.
    "$tool" --large "$folder" "$mib" stored file --streamed plain > /dev/null
    what="one file of $mib MiB"
  else
    "$tool" "$folder" > /dev/null
    what="the sample's $(find "$folder/sources" -type f | wc -l) files"
  fi
  start_server "$folder"
  served=$(ls "$folder/server")
  : > "$folder/streamed.t"; : > "$folder/curl.t"; : > "$folder/local.t"; : > "$folder/sha.t"
  loads=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    loads="$loads $(load)"
    timed "$folder/streamed.t" install_from "$folder/streamed/"
    timed "$folder/curl.t" fetch_all
    timed "$folder/local.t" install_from "$folder/medium/"
    timed "$folder/sha.t" hash_all
    i=$((i + 1))
  done
  stop_server
  streamed=$(column_median "$folder/streamed.t" 1)
  fetched=$(column_median "$folder/curl.t" 1)
  local=$(column_median "$folder/local.t" 1)
  streamed_cpu=$(column_median "$folder/streamed.t" 2)
  fetched_cpu=$(column_median "$folder/curl.t" 2)
  local_cpu=$(column_median "$folder/local.t" 2)
  sha_cpu=$(column_median "$folder/sha.t" 2)
  echo "$what: medians of $runs alternated runs (load average at each run:$loads)"
  printf '  wall:      streamed install %6.2f s   curl %6.2f s   local install %6.2f s\n' "$streamed" "$fetched" "$local"
  printf '  processor: streamed install %6.2f s   curl %6.2f s   local install %6.2f s\n' \
    "$streamed_cpu" "$fetched_cpu" "$local_cpu"
  printf '  ratio streamed / local, wall: %.2f (goal: at most 1.3), load %s\n' "$(div "$streamed" "$local")" "$(load)"
  printf '  ratio streamed / local, processor: %.2f (goal: at most 1.5), load %s\n' \
    "$(div "$streamed_cpu" "$local_cpu")" "$(load)"
  # Overlapping the download with the install can save at most the shorter of the two: for the large
  # file, whose download is about as long as its install, that is the 0.8; the sample's download is a
  # few hundredths of a second, so there the ratio is printed without a goal.
  overlap_goal="goal: at most 0.8"
  [ "$medium" = large ] || overlap_goal="no goal: the download is a small part of the install"
  printf '  ratio streamed / (curl + local), wall: %.2f (%s), load %s\n' \
    "$(div "$streamed" "$(awk -v a="$fetched" -v b="$local" 'BEGIN { print a + b }')")" "$overlap_goal" "$(load)"
  # A streamed install cannot end before its download: where curl of the same bytes takes longer than
  # 1.3 local installs, the wall-time goal is out of reach whatever the installer does.
  printf '  ratio curl / local, wall: %.2f (what the download alone takes), load %s\n' "$(div "$fetched" "$local")" "$(load)"
  if [ "$medium" = large ]; then
    printf '  ratio streamed / curl, wall: %.2f (goal: at most 1.0), load %s\n' "$(div "$streamed" "$fetched")" "$(load)"
    printf '  processor: streamed install / (local install + SHA-256 %.2f s): %.2f (goal: at most 1.0), load %s\n' \
      "$sha_cpu" "$(div "$streamed_cpu" "$(awk -v a="$local_cpu" -v b="$sha_cpu" 'BEGIN { print a + b }')")" "$(load)"
  fi
  rm -rf "$folder" "$work/game" "$work/fetched"
done
