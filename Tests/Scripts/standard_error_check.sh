#!/usr/bin/env bash
# The check of writes to the standard error (scripts/check_standard_error.sh) fails on a tree with a
# write past Kestrune::Platform::WriteStandardError, naming it, and passes on one whose mentions of the
# standard error are in comments only.
#   Tests/Scripts/standard_error_check.sh <scripts/check_standard_error.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Core/Source" "$tree/scripts"
cat > "$tree/Core/Source/Planted.cpp" <<'CODE'
#include <cstdio>
// fputs("in a comment", stderr) is no write
/* fprintf(stderr, "nor in this one") */
void Told() {}
CODE
bash "$check" "$tree" || { echo "a tree without a write failed the check"; exit 1; }
echo 'void Planted(const char* text) { fprintf(stderr, "%s\n", text); }' >> "$tree/Core/Source/Planted.cpp"
out=$(bash "$check" "$tree") && { echo "a write past the writer passed the check"; exit 1; }
grep -q "Planted.cpp:5: writes to the standard error past WriteStandardError" <<<"$out" ||
  { echo "the write was not named: $out"; exit 1; }
[ "$(grep -c "past WriteStandardError" <<<"$out")" = 1 ] || { echo "more than the one write named: $out"; exit 1; }
echo "the check of writes to the standard error holds"
