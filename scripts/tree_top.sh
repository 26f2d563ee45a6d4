# Sourced by the tree's check scripts: goes to the top of the tree given as the first argument, else the
# tree the sourcing script lies in, else the current folder.
top=${1:-}
if [ -z "$top" ]; then
  top=$(dirname "$0")/..
  [ -f "$top/Core/CMakeLists.txt" ] || top=.
fi
cd "$top"
