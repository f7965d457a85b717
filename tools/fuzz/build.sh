#!/bin/bash
# Builds the libFuzzer harnesses of this folder by hand (they are not part of
# the CMake build and no test runs them).
#   tools/fuzz/build.sh [name ...]      (default: every *_fuzz.cpp)
# Output: <build>/<name>_fuzz, with <build> = $FUZZ_BUILD or build/fz.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$src/build/fz}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DNIMBERA_TESTS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
cmake --build "$build" --target engine_runtime engine_p2p engine_kernel engine_manager platform
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$src"/tools/fuzz/*_fuzz.cpp; do names+=("$(basename "$f" _fuzz.cpp)"); done
fi
for n in "${names[@]}"; do
  echo "linking ${n}_fuzz"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -I"$src" "$src/tools/fuzz/${n}_fuzz.cpp" -o "$build/${n}_fuzz" \
    -Wl,--start-group "$build"/engine/libengine_manager.a "$build"/engine/libengine_kernel.a \
    "$build"/engine/libengine_p2p.a "$build"/engine/libengine_runtime.a "$build"/platform/libplatform.a \
    -Wl,--end-group -lcrypto -lz -lexpat -ldl -lpthread
done
