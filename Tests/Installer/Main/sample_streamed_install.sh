#!/bin/sh
# The streamed install the README shows: the sample's data archive served by nginx on loopback
# (scripts/serve_sample.sh), the sample installed from the streamed medium, which holds no data archive,
# and the install checked file by file against the medium's sources.
# Arguments: the installer, the sample medium tool, the serving script, a scratch folder.
set -eu
installer=$1
tool=$2
serve=$3
work=$4
. "$(dirname "$0")/sample_home.sh"
"$tool" "$work/sample"
on_exit() { sh "$serve" stop "$work/sample"; }
trap on_exit EXIT
sh "$serve" start "$work/sample" "$tool"
if [ -e "$work/sample/streamed/SampleData.VKA" ]; then
  echo "the streamed medium holds the data archive"
  exit 1
fi
status=0
"$installer" --path "$work/sample/streamed/" --errors "$work/sample/streamed.log" \
  --destination "$work/sample/streamed-game" > "$work/output.txt" 2>&1 || status=$?
tail -n 3 "$work/output.txt"
if [ "$status" -ne 0 ]; then
  echo "the installer exited with $status"
  cat "$work/sample/streamed.log" || true
  exit 1
fi
grep -q '^Install succeeded\.$' "$work/output.txt"
"$tool" --check "$work/sample" "$work/sample/streamed-game"
# The archive came from the server, and nothing was written into the medium.
if ! grep -q 'GET /SampleData.VKA.0 ' "$work/sample/nginx/access.log"; then
  echo "nothing was streamed"
  exit 1
fi
if [ "$(ls -A "$work/sample/streamed")" != "$(printf 'Installer.mfil\nlof-final.VKA')" ]; then
  echo "the streamed medium was written into:"
  ls -A "$work/sample/streamed"
  exit 1
fi
# The run's temporary data folder, with the streamed archive, is gone.
if [ -n "$(ls -A "$work/home/state/Kestrune Installer" 2>/dev/null)" ]; then
  echo "the temporary data folder was left behind"
  exit 1
fi
# The same streamed install by an unprivileged user from a root-owned read-only copy of the medium: the
# streamed archive is filled in that user's temporary data folder, the medium only read.
if can_play_other_user; then
  install_as_other_user "$work/sample/streamed"
  "$tool" --check "$work/sample" "$other_game"
else
  echo "skipped: the streamed install by another user (needs root, setpriv, the user nobody and a readable build)"
fi
sh "$serve" stop "$work/sample"
if [ -e "$work/sample/nginx/nginx.pid" ]; then
  echo "nginx was not stopped"
  exit 1
fi
echo "streamed sample install checked"
