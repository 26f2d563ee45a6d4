#!/bin/sh
# The streamed install against a download and a local install of the same bytes. Two media: one large
# file (make_sample_medium --large, stored, installed as a loose file) and the sample's 3,000 small files
# (make_sample_medium). For each, nginx on a free loopback port serves the data archive (the large
# one as it is, the sample's in its transport layout of 16 KiB blocks with their digests), and in
# alternated runs, each after the same touch of fresh memory, it times:
#   - the streamed install: the installer on the medium without its data archive, which it streams;
#   - curl of the same bytes (every file the server holds for it) to files, with a sync;
#   - the local install of the medium with its data archive on the disk, with a sync.
# It prints the medians, streamed / (curl + local) (goal: at most 0.8, the download overlapping the
# install) and streamed / local (goal: at most 1.5), with the load average at each run.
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

# timed <times file> <command...>: the command after `settle`, timed with a sync after it.
timed() {
  times=$1
  shift
  settle
  start=$(now)
  "$@" > "$work/output.txt" 2>&1 || { echo "failed: $*"; tail -n 5 "$work/output.txt"; cat "$work/messages.log" 2>/dev/null; exit 1; }
  sync
  sub "$(now)" "$start" >> "$times"
}
install_from() { rm -rf "$work/game"; "$installer" --path "$1" --errors "$work/messages.log" --destination "$work/game"; }
fetch_all() {
  rm -rf "$work/fetched"
  mkdir -p "$work/fetched"
  for name in $served; do curl -sf -o "$work/fetched/$name" "$url$name"; done
}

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
  : > "$folder/streamed.t"; : > "$folder/curl.t"; : > "$folder/local.t"
  loads=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    loads="$loads $(load)"
    timed "$folder/streamed.t" install_from "$folder/streamed/"
    timed "$folder/curl.t" fetch_all
    timed "$folder/local.t" install_from "$folder/medium/"
    i=$((i + 1))
  done
  stop_server
  streamed=$(median < "$folder/streamed.t")
  fetched=$(median < "$folder/curl.t")
  local=$(median < "$folder/local.t")
  echo "$what: medians of $runs alternated runs (load average at each run:$loads)"
  printf '  streamed install %6.2f s   curl %6.2f s   local install %6.2f s\n' "$streamed" "$fetched" "$local"
  printf '  ratio streamed / (curl + local): %.2f (goal: at most 0.8), load %s\n' \
    "$(div "$streamed" "$(awk -v a="$fetched" -v b="$local" 'BEGIN { print a + b }')")" "$(load)"
  printf '  ratio streamed / local: %.2f (goal: at most 1.5), load %s\n' "$(div "$streamed" "$local")" "$(load)"
  rm -rf "$folder" "$work/game" "$work/fetched"
done
