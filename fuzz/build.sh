#!/usr/bin/env bash
# Builds the libFuzzer target of the expression language with clang (ASan + UBSan) into
# build-fuzz/expr_fuzz. Not part of the CMake build.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-fuzz/corpus
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Isrc src/expr/*.cpp src/base/utf8.cpp src/base/error.cpp fuzz/expr_fuzz.cpp -lfmt \
  -o build-fuzz/expr_fuzz
