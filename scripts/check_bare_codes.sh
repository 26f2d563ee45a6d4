#!/usr/bin/env bash
# Counts, per file of the installer (Installer/Source/), the messages that give a failure as a bare
# error number ("{Error%d...}", "{MediaError%d...}": "Error 105 while reading ...") instead of the file
# with its folder and the system's reason. scripts/bare_codes_allowed.txt beside this script holds the
# count each file may have ("<file> <count>"); a file with more (a new message of that kind), or with
# fewer than its line says (a message mended: lower its count), fails the check (exit 1). New messages
# name the reason ("The file "%s" in the folder "%s" could not be read: %s.", Foundation/FileFailures.h).
#   scripts/check_bare_codes.sh [top of the tree]   (default: the tree the script lies in)
set -euo pipefail
source "$(dirname "$0")/tree_top.sh"
declare -A allowed=()
while read -r file count; do
  [[ -z "$file" || "$file" == \#* ]] && continue
  allowed[$file]=$count
done < scripts/bare_codes_allowed.txt
bad=0
declare -A seen=()
while IFS= read -r file; do
  count=$(grep -c -E '\{(Media)?Error%d' "$file" || true)
  [ "$count" = 0 ] && continue
  seen[$file]=1
  limit=${allowed[$file]:-0}
  if [ "$count" -gt "$limit" ]; then
    echo "$file: $count messages with a bare error number, $limit allowed: name the file, its folder and the reason"
    bad=1
  elif [ "$count" -lt "$limit" ]; then
    echo "$file: $count messages with a bare error number, the list allows $limit: lower its count"
    bad=1
  fi
done < <(find Installer/Source -name '*.cpp' -o -name '*.h' | sort)
for file in "${!allowed[@]}"; do
  if [ -z "${seen[$file]:-}" ]; then
    echo "$file: listed in scripts/bare_codes_allowed.txt but has no such message: remove its line"
    bad=1
  fi
done
exit $bad
