# Sourced by the sample install scripts: empties the scratch folder $work and gives the run a home of
# its own there. Preferences, logs and the temporary data folder stay inside the scratch folder; a
# session of its own too: only one installer of a product runs per session, and installers of the
# sample product elsewhere on the machine (other test runs) are other sessions.
rm -rf "$work"
mkdir -p "$work/home/runtime"
chmod 700 "$work/home/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data" KESTRUNE_SHARED_FOLDER="$work/home/shared" XDG_RUNTIME_DIR="$work/home/runtime"
