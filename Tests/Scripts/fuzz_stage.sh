#!/usr/bin/env bash
# The fuzz stage's logic (scripts/fuzz.sh) against stand-in targets: no more at once than allowed, each
# with its full time; a timeout retried alone with the same limit, passing when the input runs in time
# and failing when it hangs again; a crash failing; each target's executions per second printed;
# targets given by name as well as by path, and a name that is neither failing before anything runs.
# Usage: fuzz_stage.sh PATH-TO-fuzz.sh
set -u
stage=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs the stage on the named stand-ins; its output in $tmp/out, its status in $rc.
run() {
  local jobs=$1
  shift
  rm -rf "$tmp/state" "$tmp/bin"
  mkdir -p "$tmp/state" "$tmp/bin"
  local targets=()
  for name in "$@"; do
    cp "$here/fake_fuzz_target.sh" "$tmp/bin/$name"
    chmod +x "$tmp/bin/$name"
    targets+=("$tmp/bin/$name")
  done
  rm -rf "$tmp/kept"
  FAKE_STATE="$tmp/state" FAKE_TOGETHER=$jobs FAKE_TARGETS=$# FUZZ_JOBS=$jobs FUZZ_CORPUS="$tmp/no-corpus" \
    FUZZ_ARTIFACTS="$tmp/kept" bash "$stage" 3 "${targets[@]}" >"$tmp/out" 2>&1
  rc=$?
}

# Six targets, two at a time, one of which times out once.
run 2 fuzz_ok1 fuzz_ok2 fuzz_hang_once fuzz_ok3 fuzz_ok4 fuzz_ok5
[ "$rc" = 0 ] || fail "a timeout whose input runs in time alone failed the stage: $(cat "$tmp/out")"
[ "$(cat "$tmp/state/most")" = 2 ] || fail "expected two targets at once, saw $(cat "$tmp/state/most")"
for name in fuzz_ok1 fuzz_ok2 fuzz_ok3 fuzz_ok4 fuzz_ok5 fuzz_hang_once; do
  [ "$(cat "$tmp/state/$name.args")" = "3 10" ] || fail "$name ran with $(cat "$tmp/state/$name.args")"
done
for name in fuzz_ok1 fuzz_ok2 fuzz_ok3 fuzz_ok4 fuzz_ok5; do
  grep -qx "fuzz $name: ok (1234 exec/s)" "$tmp/out" || fail "no speed line for $name: $(cat "$tmp/out")"
done
grep -q "^fuzz fuzz_hang_once: ok (77 exec/s; " "$tmp/out" || fail "the retried target's line: $(cat "$tmp/out")"
[ "$(cat "$tmp/state/fuzz_hang_once.again")" = "0 10" ] || fail "retry not alone or not with the same limit"

# A real hang fails the stage; the other targets still report.
run 4 fuzz_ok1 fuzz_hang_always
[ "$rc" != 0 ] || fail "a target that hangs again alone passed"
grep -q "^fuzz fuzz_hang_always: FAILED" "$tmp/out" || fail "no failure line for the hang: $(cat "$tmp/out")"
grep -qx "fuzz fuzz_ok1: ok (1234 exec/s)" "$tmp/out" || fail "the other target's line is missing"
[ -f "$tmp/kept/fuzz_hang_always-timeout-0123abcd" ] || fail "the hanging input was not kept"

# A crash fails without a retry.
run 4 fuzz_crash
[ "$rc" != 0 ] || fail "a crash passed"
[ ! -e "$tmp/state/fuzz_crash.again" ] || fail "a crash was run again"
grep -q "AddressSanitizer" "$tmp/out" || fail "the crash's report is not shown"
[ -f "$tmp/kept/fuzz_crash-crash-4567cdef" ] || fail "the crashing input was not kept"

# More processors than targets: all at once.
run 8 fuzz_ok1 fuzz_ok2 fuzz_ok3
[ "$rc" = 0 ] || fail "three good targets failed"
[ ! -e "$tmp/kept" ] || fail "inputs were kept of targets that passed"
[ "$(cat "$tmp/state/most")" = 3 ] || fail "expected all three at once, saw $(cat "$tmp/state/most")"

# Targets given by name: the stand-ins stand in the build's Fuzz/ folder (FUZZ_BUILD), one of them is
# given by its path; a name that is neither a built target nor a program fails the stage, and nothing
# runs, not even the targets that are there.
run_names() {
  rm -rf "$tmp/state" "$tmp/build"
  mkdir -p "$tmp/state" "$tmp/build/Fuzz"
  for name in fuzz_ok1 fuzz_ok2; do
    cp "$here/fake_fuzz_target.sh" "$tmp/build/Fuzz/$name"
    chmod +x "$tmp/build/Fuzz/$name"
  done
  FAKE_STATE="$tmp/state" FAKE_TOGETHER=2 FAKE_TARGETS=2 FUZZ_JOBS=2 FUZZ_CORPUS="$tmp/no-corpus" \
    FUZZ_ARTIFACTS="$tmp/kept" FUZZ_BUILD="$tmp/build" bash "$stage" 3 "$@" >"$tmp/out" 2>&1
  rc=$?
}
run_names fuzz_ok1 "$tmp/build/Fuzz/fuzz_ok2"
[ "$rc" = 0 ] || fail "targets given by name and by path failed: $(cat "$tmp/out")"
for name in fuzz_ok1 fuzz_ok2; do
  grep -qx "fuzz $name: ok (1234 exec/s)" "$tmp/out" || fail "$name given by name or path did not run: $(cat "$tmp/out")"
done
for missing in fuzz_renamed "$tmp/build/Fuzz/fuzz_gone" fuzz_ok1/; do
  run_names fuzz_ok1 "$missing"
  [ "$rc" != 0 ] || fail "the target \"$missing\" that is not there passed: $(cat "$tmp/out")"
  grep -qF "\"$missing\"" "$tmp/out" || fail "the failure does not name \"$missing\": $(cat "$tmp/out")"
  [ ! -e "$tmp/state/fuzz_ok1.args" ] || fail "a target ran beside the missing \"$missing\""
done

[ "$failures" = 0 ] && echo "fuzz stage: all checks passed"
exit $((failures > 0))
