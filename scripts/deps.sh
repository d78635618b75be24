# Sourced by the scripts: installs the Debian packages the builds and tests
# use, when any is missing.
OV_PACKAGES=(
  cmake make g++ python3 curl openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  zlib1g-dev libz-mingw-w64-dev zip
  libarchive-tools osslsigncode
  e2fsprogs
  wine64
  wixl msitools
  clang libclang-rt-14-dev libcjson-dev valgrind
  clang-format
)

# Builds and tests use every core unless told otherwise; the presets leave
# the number of jobs to these.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

ov_install_deps() {
  local missing=()
  local pkg
  for pkg in "${OV_PACKAGES[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing with apt-get: ${missing[*]}"
    local sudo="" log
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log=$(mktemp)
    # apt's own output only when it fails.
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"; } >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    rm -f "$log"
  fi
}
