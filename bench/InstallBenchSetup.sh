# Shared by the whole-program benchmarks (sourced; sets $installer, $tool and $work, and exports a home
# and a session of their own, as the sample install test has). Expects $build.
installer="$build/Kestrune.app/Contents/MacOS/installer"
[ -x "$installer" ] || installer=$(find "$build" -type f -name installer -perm -u+x | head -n 1)
tool="$build/Installer/make_sample_medium"
settler=$(find "$build" -type f -name bench_settle -perm -u+x | head -n 1)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/runtime"
chmod 700 "$work/home/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data" KESTRUNE_SHARED_FOLDER="$work/home/shared" XDG_RUNTIME_DIR="$work/home/runtime"

now() { date +%s.%N; }
# a - b, a / b
sub() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
# Touches and frees a few GiB before a timed run (see bench/bench_settle.cpp): on a virtual machine
# that returns freed memory to its host, every run then starts alike.
settle() { [ -z "$settler" ] || "$settler" memory "${KESTRUNE_BENCH_TOUCH_MIB:-4096}"; }
# Drops the cached pages of the files below a folder (a product installed long ago).
uncache() { [ -z "$settler" ] || "$settler" uncache "$1"; }
