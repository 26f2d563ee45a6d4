#!/usr/bin/env bash
# The check of rounded-up counts of sizes (scripts/check_size_sums.sh) fails on a tree with a 32-bit
# count made from a sum that wraps, naming it, and passes on one whose counts are 64-bit or cast.
#   Tests/Scripts/size_sums_check.sh <scripts/check_size_sums.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Installer/Source"
cat > "$tree/Installer/Source/Planted.cpp" <<'CODE'
#include <cstdint>
uint32_t Wide(uint64_t size, uint32_t range) { const uint64_t count = (size + range - 1) / range; return count; }
uint32_t Cut(uint64_t size, uint32_t range) { return static_cast<uint32_t>((size + range - 1) / range); }
uint32_t Wraps(uint32_t size, uint32_t range) { const uint32_t count = (size + range - 1) / range; return count; }
CODE
out=$(bash "$check" "$tree") && { echo "a 32-bit sum passed the check"; exit 1; }
grep -q "Planted.cpp:4:" <<<"$out" || { echo "the 32-bit sum was not named: $out"; exit 1; }
[ "$(grep -c "Planted.cpp" <<<"$out")" = 1 ] || { echo "more than the one sum named: $out"; exit 1; }
sed -i '4d' "$tree/Installer/Source/Planted.cpp"
bash "$check" "$tree" > /dev/null || { echo "a tree of 64-bit counts failed"; exit 1; }
echo "the check of rounded-up counts holds"
