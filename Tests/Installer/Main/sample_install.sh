#!/bin/sh
# Makes the sample medium, installs it unattended with the installer's own command line (the command
# the README shows) and checks the installed archives file by file against the medium's sources.
# Arguments: the installer, the sample medium tool, a scratch folder.
set -eu
installer=$1
tool=$2
work=$3
. "$(dirname "$0")/sample_home.sh"
"$tool" "$work/sample"
status=0
"$installer" --path "$work/sample/medium/" --errors "$work/sample/messages.log" \
  --destination "$work/sample/game" > "$work/output.txt" 2>&1 || status=$?
tail -n 3 "$work/output.txt"
if [ "$status" -ne 0 ]; then
  echo "the installer exited with $status"
  cat "$work/sample/messages.log" || true
  exit 1
fi
grep -q '^Install succeeded\.$' "$work/output.txt"
"$tool" --check "$work/sample" "$work/sample/game"
# The run's temporary data folder is gone.
if [ -n "$(ls -A "$work/home/state/Kestrune Installer" 2>/dev/null)" ]; then
  echo "the temporary data folder was left behind"
  exit 1
fi

# The same install by an unprivileged user from a root-owned read-only medium (files 0444, folders
# 0555), as from a disc or another user's files: the medium's archives are only ever read.
if can_play_other_user; then
  install_as_other_user "$work/sample/medium"
  "$tool" --check "$work/sample" "$other_game"
else
  echo "skipped: the install by another user (needs root, setpriv, the user nobody and a readable build)"
fi

# A run stopped during the install exits with 2 and leaves nothing behind in the new folder.
status=0
"$installer" --path "$work/sample/medium/" --errors "$work/sample/stopped.log" \
  --destination "$work/sample/stopped" --cancelAt 1 > "$work/stopped.txt" 2>&1 || status=$?
if [ "$status" -ne 2 ] || [ -e "$work/sample/stopped/Data.VKA" ]; then
  echo "a stopped run exited with $status"
  exit 1
fi

# A destination the installer may not write into fails the run with exit code 1 and installs nothing.
status=0
"$installer" --path "$work/sample/medium/" --errors "$work/sample/refused.log" \
  --destination /proc/kestrune-refused > "$work/refused.txt" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "a refused destination exited with $status"
  exit 1
fi
# A folder without a bootstrap archive is no medium: the command line is refused, exit code 2, naming
# the folder and what it lacks, before anything is done.
mkdir -p "$work/empty"
status=0
"$installer" --path "$work/empty/" --errors "$work/sample/empty.log" --destination "$work/empty-game" \
  > "$work/empty.txt" 2>&1 || status=$?
if [ "$status" -ne 2 ] || ! grep -q "^installer: --path \"$work/empty/\" holds no install medium: no \"lof-final.VKA\"$" \
    "$work/empty.txt" || [ -e "$work/sample/empty.log" ]; then
  echo "a folder of no medium exited with $status"
  cat "$work/empty.txt"
  exit 1
fi
echo "sample install checked"
