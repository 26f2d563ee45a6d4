#!/usr/bin/env bash
# Counts (a size divided by a unit, rounded up) in the code that moves file bytes are taken in 64 bits:
# a file may be as long as the archive format allows (4,294,967,295 bytes), and a 32-bit sum of such a
# size and a unit wraps to a count of 0 or 1. The check fails on a 32-bit variable set from a sum of
# that form, "(<size> + <unit> - 1) / <unit>", without a cast (a count cut from a 64-bit sum is cast,
# "static_cast<uint32_t>((a + b - 1) / b)"); such counts go through RangeCount or a 64-bit sum.
#   scripts/check_size_sums.sh <tree>
set -uo pipefail
tree=${1:-.}
found=$(cd "$tree" && grep -rnE --include='*.cpp' --include='*.h' \
  '(uint32_t|int32_t|unsigned|int) +[A-Za-z_][A-Za-z_0-9]* *= *\(?[^;=]*\+ *[^;=]*- *1 *\) */' \
  Core/Source Installer/Source Shared 2>/dev/null | grep -vE 'static_cast<|uint64_t\{|int64_t\{')
if [ -n "$found" ]; then
  echo "a 32-bit count made from a sum that wraps at the format's largest sizes (take it in 64 bits, or use RangeCount):"
  echo "$found"
  exit 1
fi
echo "no 32-bit rounded-up count of a size"
