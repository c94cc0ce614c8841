#!/usr/bin/env bash
# The project's one entry point: install what is missing, build, test, run.
#   scripts/tarn.sh test   install, build (release, sanitizer, thread sanitizer for the
#                          engine's concurrency tests, fuzz) and run every test;
#                          TARN_FUZZ_SECONDS=N runs each fuzz target N seconds (20)
#   scripts/tarn.sh run    install, build and run the server in the console on a demo folder
#   scripts/tarn.sh deps   only install what is missing
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${TARN_JOBS:-$(nproc)}

install_deps() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$top/scripts/apt-packages.txt"
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
      echo "missing packages need root: run as root, or install them first" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The fuzz targets in a clang configuration of their own; each runs for
# TARN_FUZZ_SECONDS (20 by default) over its seed corpus.
fuzz_tests() {
  local dir=$top/build/fuzz
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARN_BUILD_TESTS=OFF \
    -DTARN_BUILD_BENCH=OFF -DTARN_FUZZ_SECONDS="${TARN_FUZZ_SECONDS:-20}" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target tarn_fuzz locale_data &&
    run_tests "$dir" "fuzz targets (libFuzzer, clang)"
}

# The engine's concurrency tests under the thread sanitizer, in a build
# folder of their own that builds only them.
tsan_tests() {
  local dir=$top/build/tsan
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TSAN=ON -DTARN_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target engine_concurrency_test &&
    echo "== tests: engine concurrency (thread sanitizer)" &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 -R '^Concurrency\.'
}

run_tests() { # dir, label
  local dir=$1 label=$2
  echo "== tests: $label"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

cmd=${1:-test}
case "$cmd" in
  deps)
    install_deps
    ;;
  test)
    install_deps
    configure_build "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    configure_build "$top/build/asan" -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BUILD_BENCH=OFF
    rc=0
    run_tests "$top/build/release" release || rc=1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests "$top/build/asan" "address+undefined sanitizers" || rc=1
    tsan_tests || rc=1
    fuzz_tests || rc=1
    exit $rc
    ;;
  run)
    install_deps
    configure_build "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # Lays out build/demo and starts the server there in the foreground
    # (scripts/demo.sh; TARN_PORT and TARN_HTTP_PORT choose the ports).
    exec bash "$top/scripts/demo.sh" "$top/build/release" "$top/build/demo"
    ;;
  *)
    echo "usage: $0 test|run|deps" >&2
    exit 2
    ;;
esac
