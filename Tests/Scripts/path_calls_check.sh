#!/usr/bin/env bash
# The check of calls by path (scripts/check_path_calls.sh) fails on a tree with a call by path that its
# list does not name (a system call's, or one of the project's own helpers that open what a path names),
# and on a list that names a call no longer in the code; it passes once the list names every call.
#   Tests/Scripts/path_calls_check.sh <scripts/check_path_calls.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Core/Source" "$tree/scripts"
cat > "$tree/Core/Source/Planted.cpp" <<'CODE'
#include <unistd.h>
void Listed(const char* path) { unlink(path); }
void NotListed(const char* path) { rmdir(path); }  // a comment: rename(path, path)
/* remove(path) in a comment is no call */
InstallerStatus XMLParser::LoadXMLFromFile(const char* path);
void Helper(XMLParser& parser, const char* path) { parser.LoadXMLFromFile(path); }
CODE
{
  echo "Core/Source/Planted.cpp: void Listed(const char* path) { unlink(path); }"
  echo "  reason: the fixture's listed call"
} > "$tree/scripts/path_calls_allowed.txt"
out=$(bash "$check" "$tree") && { echo "an unlisted call passed the check"; exit 1; }
grep -q "Planted.cpp:3: a call by path that is not in" <<<"$out" || { echo "the unlisted call was not named: $out"; exit 1; }
grep -q "Planted.cpp:6: a call by path that is not in" <<<"$out" || { echo "the helper's call was not named: $out"; exit 1; }
[ "$(grep -c "not in" <<<"$out")" = 2 ] || { echo "more than the two calls named (the helper's declaration is none): $out"; exit 1; }
{
  echo "Core/Source/Planted.cpp: void NotListed(const char* path) { rmdir(path); } // a comment: rename(path, path)"
  echo "  reason: listed now"
  echo "Core/Source/Planted.cpp: void Helper(XMLParser& parser, const char* path) { parser.LoadXMLFromFile(path); }"
  echo "  reason: listed now"
} >> "$tree/scripts/path_calls_allowed.txt"
bash "$check" "$tree" || { echo "a tree whose calls are all listed failed"; exit 1; }
sed -i 's/rmdir(path)/(void)path/' "$tree/Core/Source/Planted.cpp"
out=$(bash "$check" "$tree") && { echo "a stale entry passed the check"; exit 1; }
grep -q "lists a call that is no longer in the code" <<<"$out" || { echo "the stale entry was not named: $out"; exit 1; }
echo "the check of calls by path holds"
