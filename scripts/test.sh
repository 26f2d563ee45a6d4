#!/usr/bin/env bash
# Runs the test suite of every build (normal, ASan+UBSan, TSan) through CTest, then a short run of every fuzz target.
# Exits non-zero when anything fails. FUZZ_SECONDS sets the length of each fuzz run (default 20, 0 skips);
# scripts/fuzz.sh runs them (FUZZ_JOBS at once, default the number of processors).
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
status=0
failed=()  # what failed, repeated at the end where a log's last lines show it

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports from inside outside libraries that the window tests load (fonts, GTK and below): suppressed by
# library, never for our own code.
SUPPRESSIONS="$PWD/Tests/Support/Sanitizers"
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp}

for dir in build build-asan build-tsan; do
  [ -d "$dir" ] || { echo "missing build folder $dir: run scripts/setup.sh"; status=1; continue; }
  echo "== tests: $dir"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS"; then
    status=1
    list="$dir/Testing/Temporary/LastTestsFailed.log"
    if [ -s "$list" ]; then
      while IFS= read -r line; do failed+=("$dir: test ${line#*:}"); done <"$list"
    else
      failed+=("$dir: ctest failed")
    fi
  fi
done

if [ "$FUZZ_SECONDS" != "0" ] && [ -d build-asan/Fuzz ]; then
  echo "== fuzz: ${FUZZ_SECONDS}s per target, at most ${FUZZ_JOBS:-$(nproc)} at once"
  # Every target of the sources by name: one that was not built fails the stage.
  targets=()
  for source in Fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
  if ! FUZZ_BUILD=build-asan bash scripts/fuzz.sh "$FUZZ_SECONDS" "${targets[@]}"; then
    status=1
    failed+=("fuzz: a target failed (its lines above)")
  fi
fi

if ((${#failed[@]})); then
  echo "== failed:"
  printf '  %s\n' "${failed[@]}"
fi

exit $status
