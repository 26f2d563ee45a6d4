#!/usr/bin/env bash
# Names every call in the program's code (Core, Shared, Installer) that opens the X display or starts
# GTK, which loads the modules that the environment and the display's settings name: a run as root
# judges the display's server first (FindXServerOwner), so only the calls listed here may do it, each
# with why it comes after that judgement. Exit 1 on a call the list does not hold.
#   scripts/check_display_opens.sh [top of the tree]   (default: the tree the script lies in, else the current folder)
set -euo pipefail
source "$(dirname "$0")/tree_top.sh"
# file: the text of the call's line. Why each one is sound:
#   GtkBackend.cpp: StartGtk itself, the one place GTK is started.
#   InstallerProgram.cpp: StartWindowSystem starts GTK only after the display's server was judged.
allowed='Core/Source/Platform/UI/GtkBackend.cpp:    gGtkState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
Installer/Source/Main/InstallerProgram.cpp:    if (!Kestrune::UI::StartGtk()) return false;'
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.c' \
          '\b(gtk_init|gtk_init_check|gtk_init_with_args|gdk_display_open|gdk_display_manager_open_display|XOpenDisplay|xcb_connect[a-z_]*|StartGtk)[[:space:]]*\(' \
          Core Shared Installer | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | grep -vE ':[0-9]+:bool StartGtk\(\)' || true)
status=0
while IFS= read -r line; do
  [ -z "$line" ] && continue
  text="${line%%:*}:${line#*:*:}"
  if ! grep -qxF -- "$text" <<<"$allowed"; then
    echo "a call that may open the display before it is judged, not listed in $0: $line"
    status=1
  fi
done <<<"$found"
exit $status
