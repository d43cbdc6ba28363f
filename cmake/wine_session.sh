#!/bin/sh
# wine_session.sh start|stop: one Wine server for a whole test run.
#
# Started by a program whose output a test reads, the server would inherit
# that program's pipes and hold them open until it exits, a few seconds later,
# and every run would wait for it and then start it anew. Started here, with
# its output elsewhere, it serves every program of the run.
set -e
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run may lack this run's settings.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # Lingers ten minutes after its last program at most, should the stop
    # never come.
    wineserver -p600 </dev/null >/dev/null 2>&1
    # PATCHTOOLS_WINE: the loader of the build's Wine, wine64 for 64-bit
    # programs.
    "${PATCHTOOLS_WINE:-wine}" wineboot --init </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
