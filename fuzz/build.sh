#!/usr/bin/env bash
# Builds the libFuzzer targets, build-asan/fuzz/<name>_libfuzzer: clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, linked against the service library built the
# same way. It is the sanitizer build of scripts/test --sanitize, which builds them too.
#   fuzz/build.sh [TARGET...]     every target, or the named ones (json, expr, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
for name in "$@"; do
  targets+=("${name}_libfuzzer")
done
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" _fuzz.cpp)_libfuzzer")
  done
fi
exec bash scripts/test --sanitize --build-only "${targets[@]}"
