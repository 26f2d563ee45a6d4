#!/bin/sh
# Media of one file larger than the pipeline takes whole (it goes in ranges: a pass-through, a binary
# patch of an old version, an Ogg sound decoded to its WAV file, and a "CPOG" patch of one), installed
# with the installer's own command line as loose files, then again by an unprivileged user from a
# root-owned read-only copy of the medium, each checked against the payload byte for byte; and a run
# stopped during the install, which leaves nothing behind.
# Arguments: the installer, the sample medium tool, a scratch folder.
set -eu
installer=$1
tool=$2
work=$3
. "$(dirname "$0")/sample_home.sh"
# Above an eighth of the chain buffers' default budget (256 MiB), so the file goes in ranges.
mib=40
for converter in raw patch ogg cpog; do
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

# Stopped during the install of the patched file: exit code 2, and nothing of the new version is left.
status=0
"$installer" --path "$work/patch/medium/" --errors "$work/stopped.log" --destination "$work/stopped" \
  --cancelAt 1 > "$work/stopped.txt" 2>&1 || status=$?
if [ "$status" -ne 2 ]; then
  echo "a stopped run exited with $status"
  cat "$work/stopped.txt"
  exit 1
fi
if [ -n "$(find "$work/stopped" -type f 2>/dev/null)" ]; then
  echo "a stopped run left files behind:"
  find "$work/stopped" -type f
  exit 1
fi
echo "large files checked"
