#!/bin/sh
# Files of every size around the pipeline's boundaries installed by the installer's own command line:
# sizes 0 and 1, each sector size (4 and 16 KiB), the 64 KiB unit, each range size (1 and 4 MiB) and the
# size above which a file goes in ranges (32 MiB), each less and plus 1 and plus a tail of 100, 4096, 8192,
# 9000 and 16383 bytes, and a file of eleven ranges; of random bytes (each compressed sector then stored
# as it is), text and zeros. One medium for each sector size of compressed files and one of stored files,
# every file of it installed three times, each checked byte for byte with the digests its archive
# records: as a loose file and into an archive by the pass-through, and into another archive by block
# copies (their stored blocks as they are when the medium's sectors are the installer's own 16 KiB ones).
# Arguments: the installer, the sample medium tool, a scratch folder, and "every" (the whole table), a
# stride N (every Nth small size and one large one, for the slower sanitizer builds) or "random [S
# [C]]": C sizes (12) from 0 to 80 MiB drawn with seed S instead of the table (the long test).
set -eu
installer=$1
tool=$2
work=$3
stride=${4:-every}
. "$(dirname "$0")/sample_home.sh"

mib=1048576
# Sizes around a boundary: less and plus 1, and plus each tail.
around() {
  for delta in -1 0 1 100 4096 8192 9000 16383; do
    printf '%s ' $(($1 + delta))
  done
}
# Below the size above which a file goes in ranges, in every kind.
small="0 1"
for boundary in 4096 16384 65536 $mib $((4 * mib)); do
  small="$small $(around $boundary)"
done
# At and above it (ranges of 4 MiB, 1 MiB into an archive that compresses): random bytes, whose
# compressed sectors are stored as they are, so the stored form outgrows the plain size by the sector
# tables and a tail can be shorter than those; then eleven ranges, the tail shorter than the tables again.
large="$(around $((32 * mib))) $((44 * mib + 9000))"
# Text and zeros store smaller than they are, and stored files as they are: their ranges meet no such
# tail, a few sizes show them.
compressible="$((32 * mib - 1)) $((32 * mib + 1))"
stored="$((32 * mib + 1)) $((44 * mib + 9000))"

if [ "$stride" = random ]; then
  # Sizes drawn from 0 to 80 MiB, each of every kind: the seed given, else KESTRUNE_SWEEP_SEED, else
  # the day's date (printed, so a failure can be run again).
  seed=${5:-${KESTRUNE_SWEEP_SEED:-$(date +%Y%m%d)}}
  small=$(awk -v seed="$seed" -v count="${6:-12}" 'BEGIN { srand(seed); for (i = 0; i < count; i++) printf "%d ", int(rand() * 80 * 1048576) }')
  echo "sizes drawn with seed $seed: $small"
  large=""
  compressible=""
  stored=""
elif [ "$stride" != every ]; then
  # Every Nth small size, and of the large ones the first whose last range starts past the plain size
  # (compressed random files only).
  small=$(echo "$small" | tr ' ' '\n' | awk -v stride="$stride" 'NF && ++n % stride == 1 { printf "%s ", $0 }')
  large=$((32 * mib + 1))
  compressible=""
  stored=""
fi

# The files of a medium: the small sizes in every kind, then random files of the large sizes given ($1),
# and text and zeros of the compressible ones.
files_of() {
  for size in $small; do
    printf 'random:%s text:%s zeros:%s ' "$size" "$size" "$size"
  done
  for size in $1; do
    printf 'random:%s ' "$size"
  done
  for size in $compressible; do
    printf 'text:%s zeros:%s ' "$size" "$size"
  done
}

# Stored files keep no sectors: the medium's sector size does not reach them, one medium shows them.
for medium in 4096-compressed 16384-compressed 16384-stored; do
  sector=${medium%-*}
  storage=${medium#*-}
  medium="$work/$medium"
  if [ "$storage" = stored ]; then specs=$(files_of "$stored"); else specs=$(files_of "$large"); fi
  # shellcheck disable=SC2086
  "$tool" --files "$medium" "$sector" "$storage" $specs > /dev/null
  install_medium "$medium" "the $storage files in $sector-byte sectors"
  "$tool" --check "$medium" "$medium/game" > "$work/check.txt" || { cat "$work/check.txt"; exit 1; }
  cat "$work/check.txt"
  # Block copies keep the medium's stored form where its sectors are the target's (and stored files
  # are stored as they are whatever the sectors).
  files=$(sed -n 's/^check: Copies.VKA: \([0-9]*\) files compared.*/\1/p' "$work/check.txt")
  kept=$(sed -n 's/^check: Copies.VKA: .* \([0-9]*\) stored as on the medium$/\1/p' "$work/check.txt")
  if [ "$sector" -eq 16384 ] && [ "$kept" != "$files" ]; then
    echo "block copies of $storage files in $sector-byte sectors kept $kept of $files stored forms"
    exit 1
  fi
  rm -rf "$medium"
  echo "$storage files in $sector-byte sectors installed"
done
# The project's own benchmark media keep their files in the installer's 16 KiB sectors: their block
# copies into an archive keep every entry's stored form as it is on the medium.
if [ "$stride" != random ]; then
  medium="$work/payload"
  "$tool" --payload "$medium" 8 compressed vka vkacopy > /dev/null
  install_medium "$medium" "the payload medium"
  "$tool" --check "$medium" "$medium/game" > "$work/check.txt" || { cat "$work/check.txt"; exit 1; }
  cat "$work/check.txt"
  if ! grep -q '^check: Payload.VKA: \([0-9]*\) files compared, 0 differences, \1 stored as on the medium$' "$work/check.txt"; then
    echo "the payload medium's files were not stored as on the medium"
    exit 1
  fi
  rm -rf "$medium"
fi
echo "size sweep checked"
