#!/usr/bin/env bash
# Runs libFuzzer targets for a while each: scripts/fuzz.sh SECONDS TARGET...
# A TARGET is a target's name (fuzz_listfile: its program in FUZZ_BUILD/Fuzz/, default build-asan) or
# the path of a target's program. A TARGET that is neither fails the run before anything is fuzzed, so
# a target that was renamed or not built cannot drop out unseen.
# At most FUZZ_JOBS targets run at once (default: the number of processors); the others wait their
# turn and then have their full SECONDS. Each starts from a copy of its seeds in Fuzz/corpus/<target>/
# (FUZZ_CORPUS sets that folder). A target that times out has the input that timed out run again alone,
# with the same limit, once every other target has ended: a real hang fails again, an input that was
# only slow under the machine's load passes. Prints one line per target with its executions per second.
# The inputs of a failed target are kept in FUZZ_ARTIFACTS (default build-asan/Fuzz/artifacts).
# Exits non-zero when a target fails.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh SECONDS TARGET..." >&2
  exit 2
fi
seconds=$1
shift
jobs=${FUZZ_JOBS:-$(nproc)}
corpus=${FUZZ_CORPUS:-Fuzz/corpus}
artifacts=${FUZZ_ARTIFACTS:-build-asan/Fuzz/artifacts}
build=${FUZZ_BUILD:-build-asan}
limit=10          # seconds one input may take
rss_limit=2048    # megabytes

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the targets log below the user's folders (the archive library's repair log) stays in $work.
mkdir -p "$work/home"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME

declare -A running=()  # pid -> target name
declare -A result=()   # target name -> exit status
declare -A binary=()   # target name -> its program
names=()

# Waits for one running target to end and records its status.
reap() {
  local pid="" rc candidate
  wait -n -p pid
  rc=$?
  # When wait names no job, bash leaves the variable unset (seen once under load, with targets running):
  # a target that has already ended is then asked for by its process id (a zombie still answers kill -0,
  # and the next wait takes it).
  if [ -z "${pid:-}" ]; then
    pid=""
    for candidate in "${!running[@]}"; do
      kill -0 "$candidate" 2>/dev/null && continue
      wait "$candidate"
      rc=$?
      pid=$candidate
      break
    done
  fi
  [ -n "$pid" ] || return 0
  result[${running[$pid]}]=$rc
  unset "running[$pid]"
}

# The program of a TARGET: a program at the path given, else the built target of that name.
program_of() {
  local target=$1
  if [ -f "$target" ] && [ -x "$target" ]; then
    echo "$target"
  elif [[ "$target" != */* ]] && [ -f "$build/Fuzz/$target" ] && [ -x "$build/Fuzz/$target" ]; then
    echo "$build/Fuzz/$target"
  else
    return 1
  fi
}

programs=()
for target in "$@"; do
  if ! bin=$(program_of "$target"); then
    echo "fuzz: \"$target\" is neither a fuzz target built in $build/Fuzz/ nor a program" >&2
    exit 2
  fi
  programs+=("$bin")
done

for bin in "${programs[@]}"; do
  name=$(basename "$bin")
  names+=("$name")
  binary[$name]=$bin
  while ((${#running[@]} >= jobs)); do reap; done
  mkdir -p "$work/$name"
  if [ -d "$corpus/$name" ]; then cp -r "$corpus/$name/." "$work/$name/"; fi
  "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss_limit" -timeout="$limit" -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1 &
  running[$!]=$name
done
while ((${#running[@]})); do reap; done

# Executions per second: libFuzzer's final figure, else the last one of its progress lines.
speed() {
  local log=$1 rate
  rate=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  [ -n "$rate" ] || rate=$(sed -n 's/.*exec\/s: *\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  echo "${rate:-?}"
}

# Keeps the inputs of a failed target where the scratch folder's removal does not reach them.
keep() {
  local name=$1 kept
  mkdir -p "$artifacts"
  for kept in "$work/$name"-*; do
    [ -f "$kept" ] || continue
    cp "$kept" "$artifacts/" && echo "fuzz $name: input kept as $artifacts/$(basename "$kept")"
  done
}

status=0
for name in "${names[@]}"; do
  bin=${binary[$name]}
  log="$work/$name.log"
  rate=$(speed "$log")
  if [ "${result[$name]}" = "0" ]; then
    echo "fuzz $name: ok ($rate exec/s)"
    continue
  fi
  timeout_input=$(find "$work" -maxdepth 1 -name "$name-timeout-*" -print -quit)
  if [ -n "$timeout_input" ] && grep -q "ERROR: libFuzzer: timeout" "$log"; then
    # Alone now: the same limit, the one input.
    if "$bin" -timeout="$limit" -rss_limit_mb="$rss_limit" "$timeout_input" >"$work/$name.again.log" 2>&1; then
      echo "fuzz $name: ok ($rate exec/s; an input that timed out under load ran within ${limit}s alone)"
      continue
    fi
    echo "fuzz $name: FAILED ($rate exec/s; its input times out alone too)"
    tail -n 40 "$work/$name.again.log"
    keep "$name"
    status=1
    continue
  fi
  echo "fuzz $name: FAILED ($rate exec/s)"
  tail -n 40 "$log"
  keep "$name"
  status=1
done
exit $status
