#!/usr/bin/env bash
# Lists every read of the environment in the code a root install runs (Core/, Shared/,
# Installer/Source/): each getenv, secure_getenv and use of environ. A run whose effective user is
# root keeps only a short list of the environment it was handed (Core/Source/Platform/RootEnvironment.h),
# so a read of a variable that list drops finds nothing in a root run, and a read of a kept one takes
# a value judged at the start. Each read must be listed in scripts/env_reads_allowed.txt beside this
# script, with a one-line reason; a read that is not listed, or a listed one that is no longer in the
# code, fails the check (exit 1).
#   scripts/check_env_reads.sh [top of the tree]   (default: the tree the script lies in)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tree_top.sh"
exec perl "$here/listed_calls.pl" env
