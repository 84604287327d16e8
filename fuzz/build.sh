#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/fuzz/<name>_fuzz, linked against the service library built the same way.
#   fuzz/build.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
# -O1 with assertions kept: an assertion that fails is a finding too.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DTWC_SANITIZE=ON -DTWC_LIBFUZZER=ON \
  -DBUILD_TESTING=OFF -DTWC_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "${1:-$(nproc)}"
