#!/bin/sh
# Media of one file larger than the pipeline takes whole (it goes in ranges: a pass-through, a binary
# patch of an old version, an Ogg sound decoded to its WAV file, and a "CPOG" patch of one), installed
# with the installer's own command line as loose files, then again by an unprivileged user from a
# root-owned read-only copy of the medium, each checked against the payload byte for byte; the same for
# large files copied into an archive as their stored blocks, and onto a disk that fills in them; and runs
# stopped during the install, which leave nothing behind.
# A file of the largest size the archive format allows (4,294,967,295 bytes, zero-filled so that the
# medium stays small) is installed the same three ways ("edge").
# Arguments: the installer, the sample medium tool, a scratch folder, and the parts to run (words of
# "raw patch ogg cpog blocks edge", all of them by default: the test suite runs each part on its own).
set -eu
installer=$1
tool=$2
work=$3
parts=${4:-raw patch ogg cpog blocks edge}
. "$(dirname "$0")/sample_home.sh"
# Whether part $1 runs.
runs() {
  case " $parts " in *" $1 "*) return 0 ;; esac
  return 1
}
# Above an eighth of the chain buffers' default budget (256 MiB), so the file goes in ranges.
mib=40
for converter in raw patch ogg cpog; do
  runs "$converter" || continue
  medium="$work/$converter"
  "$tool" --large "$medium" "$mib" compressed file 1 "$converter" > /dev/null
  install_medium "$medium" "the large $converter file"
  diff -r -q "$medium/payload" "$medium/game"
  if can_play_other_user; then
    install_as_other_user "$medium/medium"
    diff -r -q "$medium/payload" "$other_game"
    rm -rf "$other"
    trap - EXIT
  else
    echo "skipped: the install by another user (needs root, setpriv, the user nobody and a readable build)"
  fi
  echo "large $converter file installed"
done

# Block copies in ranges: a medium in the installer's own 16 KiB sectors whose large files (noise, whose
# sectors are stored as they are, and text) go into an archive as their stored blocks, checked as they
# are copied; by root and by an unprivileged user from a root-owned read-only copy, each install compared
# with the medium's files and its archive read back.
blocks="$work/blocks"
if runs blocks; then
  "$tool" --files "$blocks" 16384 compressed "random:$((mib * 1048576))" "text:$((mib * 1048576 + 9000))" > /dev/null
  # Compares the install in $1 with the medium's files; both block copies kept their stored form.
  check_blocks() {
    "$tool" --check "$blocks" "$1" > "$work/check.txt" || { cat "$work/check.txt"; exit 1; }
    grep -q '^check: Copies.VKA: 2 files compared, 0 differences, 2 stored as on the medium$' "$work/check.txt" ||
      { echo "the large files were not copied as their stored blocks:"; cat "$work/check.txt"; exit 1; }
  }
  install_medium "$blocks" "the large files by block copies"
  check_blocks "$blocks/game"
  if can_play_other_user; then
    install_as_other_user "$blocks/medium"
    check_blocks "$other_game"
    rm -rf "$other"
    trap - EXIT
  else
    echo "skipped: the install by another user (needs root, setpriv, the user nobody and a readable build)"
  fi
  echo "large files by block copies installed"

  # The same medium onto a disk that fills in the first archive's last large file, 3.5 MiB before the end
  # of the archive (a file size limit, SIGXFSZ ignored, so the write is refused as a full disk refuses
  # one): exit code 1, the message names the file that could not be written, and nothing is left. (The
  # last two MiB or so, the blocks still held at the last close and the tables, go down at the archive's
  # flush, where a refusal is told as the archive's failed verification.)
  archive=$(find "$blocks/game" -type f -name '*.VKA' -size +1M | head -n 1)
  limit=$(( $(wc -c < "$archive") - 3670016 ))
  status=0
  (trap '' XFSZ; exec prlimit --fsize="$limit" -- "$installer" --path "$blocks/medium/" --errors "$work/full.log" \
    --destination "$work/full" > "$work/full.txt" 2>&1) || status=$?
  if [ "$status" -ne 1 ] || ! grep -q '\.VKA : .*could not be written' "$work/full.log" ||
    grep -q 'could not be verified' "$work/full.log"; then
    echo "the install onto a disk that filled exited with $status and said:"
    cat "$work/full.log" "$work/full.txt"
    exit 1
  fi
  if [ -n "$(find "$work/full" -type f 2>/dev/null)" ]; then
    echo "the install onto a disk that filled left files behind:"
    find "$work/full" -type f
    exit 1
  fi
  echo "large files onto a full disk: the file named, nothing left"
fi

# The largest file the format allows, in the installer's own 16 KiB sectors, as a loose file, into an
# archive by the pass-through and into another by block copies: its sizes plus a range no longer wrap
# (the ranges' count, a read of 2 GiB and more), and each copy reads back as the medium's file.
if runs edge; then
  edge="$work/edge"
  "$tool" --files "$edge" 16384 compressed zeros:4294967295 > /dev/null
  install_medium "$edge" "a file of 4,294,967,295 bytes"
  "$tool" --check "$edge" "$edge/game" > "$work/check.txt" 2>&1 || { cat "$work/check.txt"; exit 1; }
  for kind in 'loose files: 1 files compared, 0 differences' 'Payload.VKA: 1 files compared, 0 differences' \
    'Copies.VKA: 1 files compared, 0 differences, 1 stored as on the medium'; do
    grep -q "^check: $kind" "$work/check.txt" || { echo "not installed whole ($kind):"; cat "$work/check.txt"; exit 1; }
  done
  rm -rf "$edge"
  echo "a file of the format's largest size installed"
fi

# Stopped during the install of the patched file, and of the block copies: exit code 2, and nothing of
# the new version is left.
for stopped in patch blocks; do
  runs "$stopped" || continue
  status=0
  "$installer" --path "$work/$stopped/medium/" --errors "$work/stopped.log" --destination "$work/stopped-$stopped" \
    --cancelAt 1 > "$work/stopped.txt" 2>&1 || status=$?
  if [ "$status" -ne 2 ]; then
    echo "a stopped run of the $stopped medium exited with $status"
    cat "$work/stopped.txt"
    exit 1
  fi
  if [ -n "$(find "$work/stopped-$stopped" -type f 2>/dev/null)" ]; then
    echo "a stopped run of the $stopped medium left files behind:"
    find "$work/stopped-$stopped" -type f
    exit 1
  fi
done
echo "large files checked"
