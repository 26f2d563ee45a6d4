#!/usr/bin/env bash
# The check of messages with a bare error number (scripts/check_bare_codes.sh) fails on a file with
# more of them than its list allows, on a list that allows more than a file has, and on a listed file
# without any; it passes once the list matches.
#   Tests/Scripts/bare_codes_check.sh <scripts/check_bare_codes.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Installer/Source" "$tree/scripts" "$tree/Core"
touch "$tree/Core/CMakeLists.txt"
cat > "$tree/Installer/Source/Planted.cpp" <<'CODE'
auto a = FormatLocalizedString("{Error%dOpening%s}", error, name);
auto b = FormatLocalizedString("{MediaError%dReading%sonDisk%s}", error, name, disk);
auto c = FormatLocalizedString("{CouldntRead%sIn%sBecause%s}", name, folder, reason);
CODE
echo "Installer/Source/Planted.cpp 1" > "$tree/scripts/bare_codes_allowed.txt"
out=$(bash "$check" "$tree") && { echo "a new bare error number passed the check"; exit 1; }
grep -q "Planted.cpp: 2 messages with a bare error number, 1 allowed" <<<"$out" || { echo "not named: $out"; exit 1; }
echo "Installer/Source/Planted.cpp 2" > "$tree/scripts/bare_codes_allowed.txt"
bash "$check" "$tree" || { echo "a tree that matches its list failed"; exit 1; }
echo "Installer/Source/Planted.cpp 3" > "$tree/scripts/bare_codes_allowed.txt"
out=$(bash "$check" "$tree") && { echo "a list allowing more passed the check"; exit 1; }
grep -q "lower its count" <<<"$out" || { echo "the stale count was not named: $out"; exit 1; }
printf 'Installer/Source/Planted.cpp 2\nInstaller/Source/Gone.cpp 1\n' > "$tree/scripts/bare_codes_allowed.txt"
out=$(bash "$check" "$tree") && { echo "a stale line passed the check"; exit 1; }
grep -q "Gone.cpp: listed" <<<"$out" || { echo "the stale line was not named: $out"; exit 1; }
echo "the check of bare error numbers holds"
