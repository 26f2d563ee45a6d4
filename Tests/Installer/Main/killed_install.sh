#!/bin/sh
# Kills the installer program at every step of its commit (the conflict manager's creations, moves,
# deletions and journal writes, through the fault hook of the tests' build of the program), then
# starts it again: the product must be the old one or the new one, whole, with no temporary names, aside names, write-cache backups
# or temporary data folders left. Then stops it with SIGINT at every step: a stop before the commit
# exits with 2 and leaves the old product, one during the commit is ignored and the new product is
# installed. Both for a reinstall over an installed product and for a first install.
# Arguments: the installer (the tests' build, with the fault hooks), the sample medium tool, a scratch
# folder, and "every" (each step) or "sparse" (sanitizer builds, whose runs are slow: a reinstall only, every third step after the first
# three, and the stops at the first steps and the last).
set -eu
installer=$1
tool=$2
work=$3
mode=${4:-every}
scenarios="reinstall first"
[ "$mode" = every ] || scenarios=reinstall
. "$(dirname "$0")/sample_home.sh"
state="$work/home/state/Kestrune Installer"
"$tool" --small "$work/sample" > /dev/null

install() {  # install <destination> [environment assignments...]
  destination=$1
  shift
  env "$@" "$installer" --path "$work/sample/medium/" --errors "$work/messages.log" --destination "$destination" \
    > "$work/run.txt" 2>&1
}

fail() {
  echo "$*"
  cat "$work/run.txt" 2> /dev/null || true
  exit 1
}

# The files of the product with their inode numbers, sorted by name ("<name> <inode>" lines).
inodes() {
  (cd "$1" && find . -type f -exec stat -c '%n %i' {} + | sort)
}

# Nothing of a run may be left: no temporary or aside names in or beside the install folder, no
# write-cache backup, no journal, no temporary data folder.
check_clean() {
  left=$(find "$work/game" "$work" -maxdepth 1 -name 'game.*' 2> /dev/null; find "$work/game" \( -name '*.temp' \
    -o -name '*.Trash' -o -name '*.writeCacheBackup' -o -name '*.Temporary' \) 2> /dev/null) || true
  [ -z "$left" ] || fail "$1: left behind: $left"
  if [ -d "$state" ] && [ -n "$(ls -A "$state")" ]; then fail "$1: left in the state folder: $(ls -A "$state")"; fi
}

# The old product (the inodes of before, every one) or the new one (none of them), whole.
check_whole() {
  label=$1
  if [ -s "$work/old.lst" ]; then
    inodes "$work/game" > "$work/now.lst"
    same=$(comm -12 "$work/old.lst" "$work/now.lst" | wc -l)
    total=$(wc -l < "$work/old.lst")
    if [ "$same" -ne 0 ] && [ "$same" -ne "$total" ]; then
      fail "$label: $same of the $total old files stayed beside new ones"
    fi
  elif [ -d "$work/game" ] && [ -z "$(ls -A "$work/game")" ]; then
    return 0  # a first install undone: nothing of it stays
  elif [ ! -e "$work/game" ]; then
    return 0
  fi
  "$tool" --check "$work/sample" "$work/game" > "$work/check.txt" || fail "$label: not whole: $(tail -n 3 "$work/check.txt")"
}

# Puts the old state back: the installed product (a copy of it, with inodes of its own) or nothing.
prepare() {
  rm -rf "$work/game"
  if [ "$1" = reinstall ]; then
    cp -R "$work/base" "$work/game"
    inodes "$work/game" > "$work/old.lst"
  else
    : > "$work/old.lst"
  fi
}

install "$work/base" || fail "the first install exited with $?"
"$tool" --check "$work/sample" "$work/base" > /dev/null

# The step after the given one that the mode runs.
next_step() {
  if [ "$mode" = every ] || [ "$1" -lt 3 ]; then echo $(($1 + 1)); else echo $(($1 + 3)); fi
}

for scenario in $scenarios; do
  # Killed at each step, then started again (a start that ends at start-up: it only recovers).
  step=1
  while :; do
    prepare "$scenario"
    status=0
    install "$work/game" KESTRUNE_COMMIT_FAULT_STEP=$step || status=$?
    if [ "$status" -eq 0 ]; then
      check_whole "$scenario: a run past its last step"
      check_clean "$scenario: a run past its last step"
      break
    fi
    [ "$status" -eq 137 ] || fail "$scenario: the run killed at step $step exited with $status"
    status=0
    "$installer" --errors "$work/messages.log" --destination "$work/game" \
      > "$work/run.txt" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$scenario: the start after step $step exited with $status"
    # (It starts on the installer's own bundle, which holds no medium: its own end is an error on the
    # standard error too, and only the recovery's lines count here.)
    grep -q 'installer: an install that was cut short\|installer: what the install left' "$work/run.txt" &&
      fail "$scenario: the recovery after step $step reported a problem"
    check_whole "$scenario: killed at step $step"
    check_clean "$scenario: killed at step $step"
    step=$(next_step "$step")
  done
  [ "$step" -gt 3 ] || fail "$scenario: only $step commit steps"

  # Stopped by SIGINT (a user's Ctrl-C) at each step: before the commit the run is rolled back and
  # exits with 2, the old product untouched; once the commit has begun the stop is ignored and the new
  # product is installed whole. Either way nothing of the run is left.
  last=$step
  step=1
  committing=0
  while [ "$step" -lt "$last" ]; do
    prepare "$scenario"
    status=0
    install "$work/game" KESTRUNE_COMMIT_FAULT_STEP=$step KESTRUNE_COMMIT_FAULT_SIGNAL=2 || status=$?
    if [ "$status" -eq 2 ] && [ "$committing" -eq 0 ]; then
      grep -q '^Install stopped\.$' "$work/run.txt" || fail "$scenario: the run stopped at step $step did not say so"
      if [ -s "$work/old.lst" ]; then
        inodes "$work/game" > "$work/now.lst"
        cmp -s "$work/old.lst" "$work/now.lst" || fail "$scenario: stopped at step $step, the old product changed"
      elif [ -e "$work/game" ] && [ -n "$(ls -A "$work/game")" ]; then
        fail "$scenario: stopped at step $step, a first install left files"
      fi
    elif [ "$status" -eq 0 ]; then
      committing=1
      if [ -s "$work/old.lst" ]; then
        inodes "$work/game" > "$work/now.lst"
        [ -z "$(comm -12 "$work/old.lst" "$work/now.lst")" ] || fail "$scenario: stopped at step $step, old files stayed"
      fi
      "$tool" --check "$work/sample" "$work/game" > /dev/null || fail "$scenario: stopped at step $step, not whole"
    else
      fail "$scenario: the run stopped at step $step exited with $status (after the commit began: $committing)"
    fi
    check_clean "$scenario: stopped at step $step"
    if [ "$mode" = every ] || [ "$step" -lt 2 ]; then
      step=$((step + 1))
    elif [ "$step" -lt $((last - 1)) ]; then
      step=$((last - 1))
    else
      step=$last
    fi
  done
  [ "$committing" -eq 1 ] || fail "$scenario: no stop reached the commit"
done
# At a start, the temporary data folder of an installer that still runs (it holds the folder locked)
# stays; one that nobody holds, a killed run's, goes with what is inside.
live="$state/Kestrune Installer Temporary Data - live00"
dead="$state/Kestrune Installer Temporary Data - dead00"
mkdir -p "$live" "$dead/inner"
chmod 700 "$live" "$dead"
: > "$live/kept"
: > "$dead/inner/file"
status=0
flock "$live" "$installer" --errors "$work/messages.log" --destination "$work/game" \
  > "$work/run.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the start beside a running installer exited with $status"
[ -f "$live/kept" ] || fail "the temporary data folder of a running installer was removed"
[ ! -e "$dead" ] || fail "the temporary data folder of a killed run was left"
# The same as an unprivileged user from a root-owned read-only medium: a run killed in its commit, and
# the next start of that user recovers it in that user's state folder.
if can_play_other_user; then
  make_other_user_medium "$work/sample/medium"
  status=0
  run_as_other_user KESTRUNE_COMMIT_FAULT_STEP=4 --path "$other/medium/" --errors "$user/messages.log" \
    --destination "$user/game" || status=$?
  [ "$status" -eq 137 ] || fail "the run of another user killed at step 4 exited with $status"
  status=0
  run_as_other_user --errors "$user/messages.log" --destination "$user/game" || status=$?
  [ "$status" -eq 1 ] || fail "the next start of another user exited with $status"
  left=$(find "$user/game" "$user" -maxdepth 1 -name 'game.*' 2> /dev/null; find "$user/game" -name '*.temp' 2> /dev/null) || true
  [ -z "$left" ] || fail "another user's killed run left: $left"
  [ -z "$(ls -A "$user/home/state/Kestrune Installer")" ] || fail "another user's killed run left its data folder"
  [ ! -e "$user/game" ] || [ -z "$(ls -A "$user/game")" ] || "$tool" --check "$work/sample" "$user/game" > /dev/null ||
    fail "another user's killed run left a product that is not whole"
else
  echo "skipped: the killed run of another user (needs root, setpriv, the user nobody and a readable build)"
fi
echo "killed and stopped installs checked"
