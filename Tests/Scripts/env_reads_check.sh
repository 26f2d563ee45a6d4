#!/usr/bin/env bash
# The check of reads of the environment (scripts/check_env_reads.sh) fails on a tree with a getenv, a
# secure_getenv or a use of environ that its list does not name, and passes once the list names each.
#   Tests/Scripts/env_reads_check.sh <scripts/check_env_reads.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Installer/Source" "$tree/scripts"
cat > "$tree/Installer/Source/Planted.cpp" <<'CODE'
#include <stdlib.h>
const char* Listed() { return getenv("HOME"); }
const char* NotListed() { return secure_getenv("OPENSSL_CONF"); }  // getenv("X") in a comment
extern char** environ;
CODE
{
  echo 'Installer/Source/Planted.cpp: const char* Listed() { return getenv("HOME"); }'
  echo "  reason: the fixture's listed read"
} > "$tree/scripts/env_reads_allowed.txt"
out=$(bash "$check" "$tree") && { echo "an unlisted read passed the check"; exit 1; }
grep -q "Planted.cpp:3: a read of the environment that is not in" <<<"$out" || { echo "the unlisted read was not named: $out"; exit 1; }
grep -q "Planted.cpp:4: a read of the environment that is not in" <<<"$out" || { echo "the use of environ was not named: $out"; exit 1; }
[ "$(grep -c "not in" <<<"$out")" = 2 ] || { echo "more than the two reads named: $out"; exit 1; }
{
  echo 'Installer/Source/Planted.cpp: const char* NotListed() { return secure_getenv("OPENSSL_CONF"); } // getenv("X") in a comment'
  echo "  reason: listed now"
  echo "Installer/Source/Planted.cpp: extern char** environ;"
  echo "  reason: listed now"
} >> "$tree/scripts/env_reads_allowed.txt"
bash "$check" "$tree" || { echo "a tree whose reads are all listed failed"; exit 1; }
echo "the check of reads of the environment holds"
