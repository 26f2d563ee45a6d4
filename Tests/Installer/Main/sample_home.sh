# Sourced by the sample install scripts: empties the scratch folder $work and gives the run a home of
# its own there. Preferences, logs and the temporary data folder stay inside the scratch folder; a
# session of its own too: only one installer of a product runs per session, and installers of the
# sample product elsewhere on the machine (other test runs) are other sessions.
rm -rf "$work"
mkdir -p "$work/home/runtime"
chmod 700 "$work/home/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data" KESTRUNE_SHARED_FOLDER="$work/home/shared" XDG_RUNTIME_DIR="$work/home/runtime"

# Playing another user needs root, setpriv, the user nobody and a build tree that user may read.
can_play_other_user() {
  [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null 2>&1 && id nobody > /dev/null 2>&1 &&
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups sh -c 'test -r "$1"' sh "$installer"
}

# Makes a root-owned read-only copy of the medium folder $1 (files 0444, folders 0555) in $other/medium
# and a home for nobody in $user; the copy goes when the script ends.
make_other_user_medium() {
  other=$(mktemp -d /tmp/kestrune-sample-XXXXXX)
  trap 'rm -rf "$other"; if command -v on_exit > /dev/null 2>&1; then on_exit; fi' EXIT
  chmod 755 "$other"
  cp -R "$1" "$other/medium"
  chown -R 0:0 "$other/medium"
  find "$other/medium" -type f -exec chmod 0444 {} +
  find "$other/medium" -type d -exec chmod 0555 {} +
  mkdir -p "$other/user/home/runtime"
  chown -R nobody "$other/user"
  chmod 700 "$other/user/home/runtime"
  user="$other/user"
}

# Runs the installer as nobody with the home in $user, with the variables and arguments given
# ("NAME=value" words first); its output goes to $work/other-user.txt. Its exit code.
run_as_other_user() {
  variables=""
  while [ $# -gt 0 ]; do
    case "$1" in
      -*) break ;;
      *=*) variables="$variables $1" ;;
      *) break ;;
    esac
    shift
  done
  code=0
  # shellcheck disable=SC2086 # the variables are single words
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups env HOME="$user/home" \
    XDG_CONFIG_HOME="$user/home/config" XDG_STATE_HOME="$user/home/state" XDG_DATA_HOME="$user/home/data" \
    KESTRUNE_SHARED_FOLDER="$user/home/shared" XDG_RUNTIME_DIR="$user/home/runtime" $variables \
    "$installer" "$@" > "$work/other-user.txt" 2>&1 || code=$?
  return "$code"
}

# Installs from a root-owned read-only copy of the medium folder $1 as nobody, with a home of its own;
# the install folder is $other_game. Fails the script when the install does not succeed.
install_as_other_user() {
  make_other_user_medium "$1"
  other_game="$user/game"
  status=0
  run_as_other_user --path "$other/medium/" --errors "$user/messages.log" --destination "$other_game" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^Install succeeded\.$' "$work/other-user.txt"; then
    echo "the install by another user from a read-only medium exited with $status"
    cat "$work/other-user.txt" "$user/messages.log" || true
    exit 1
  fi
}

# Installs the medium folder $1 (its medium/ into its game/, the message log beside them) with the
# installer's own command line; a run that fails or does not say it succeeded prints what it said,
# naming what it installed ($2), and ends the script.
install_medium() {
  status=0
  "$installer" --path "$1/medium/" --errors "$1/messages.log" --destination "$1/game" > "$work/output.txt" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^Install succeeded\.$' "$work/output.txt"; then
    echo "the install of $2 exited with $status"
    cat "$work/output.txt" "$1/messages.log" || true
    exit 1
  fi
}
