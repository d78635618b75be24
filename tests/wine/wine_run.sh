#!/usr/bin/env bash
# Runs one Windows program of the build under Wine: the windows preset's
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest and the test discovery run every
# test executable through it. The prefix comes from WINEPREFIX, else the
# preset's build/windows/wineprefix; scripts/test makes it and keeps its
# server up (see tests/wine/prefix.sh).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/../../build/windows/wineprefix}"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine_run.sh: no Wine prefix at $WINEPREFIX (scripts/test makes one)" >&2
  exit 125
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    # The listing is parsed line by line: drop the CR of Windows line ends.
    /usr/lib/wine/wine64 "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
exec /usr/lib/wine/wine64 "$@"
