#!/usr/bin/env bash
# Lists every call that reaches the file system by a path in the code a root install runs (Core/,
# Shared/, Installer/Source/), outside the descriptor walk itself (Core/Source/Platform/Unfollowed.cpp):
# opens and creations by path (open, fopen, opendir, the fstreams, an *at call or OpenUnfollowed from
# AT_FDCWD), changes by path (unlink, remove, rename, mkdir, rmdir, chmod, chown, truncate, link,
# symlink, mkfifo, the std::filesystem changes and walks) and the file layer's calls of a full path
# (File::Open, Delete, Move, CreateDirectory, RemoveDirectory, EnumerateDirectory, Preallocate,
# SetWorkingDirectory), and the project's own helpers that open what a path names (LoadXMLFromFile,
# LoadFileIntoBuffer, ReadSmallFile, the bundle version readers, the install log's and the streaming
# manifest's writers, an InstallerFile's or LineWriter's Open and Create). Each must be listed in scripts/path_calls_allowed.txt beside this script, with a
# one-line reason why no other user can redirect it; everything else goes through folder descriptors.
# A call that is not listed, or a listed one that is no longer in the code, fails the check (exit 1).
#   scripts/check_path_calls.sh [top of the tree]   (default: the tree the script lies in)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tree_top.sh"
exec perl "$here/listed_calls.pl" path
