# Sourced by scripts/test: a fresh Wine prefix whose server stays up while
# the Windows tests run, and its end.
OV_WINE=/usr/lib/wine/wine64

# ov_wine_up <prefix dir>: makes the prefix anew, keeps its server up and
# starts Wine's background processes with their standard streams on
# /dev/null. Started later by a test under ctest, those processes would
# inherit ctest's output pipe and ctest would wait on it for ever.
ov_wine_up() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$OV_WINE" wineboot -i </dev/null >/dev/null 2>&1
  # Until wineboot's work has settled, services registered later do not
  # start (1055 or 1060).
  wineserver -w
  wineserver -p
  "$OV_WINE" cmd /c exit </dev/null >/dev/null 2>&1
}

# ov_wine_down: ends the prefix's server and every Wine process in it.
ov_wine_down() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
  fi
}
