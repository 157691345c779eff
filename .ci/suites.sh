#!/usr/bin/env bash
# The crash, fault-injection, hostile-input and race suites (tests/suites) and a minute of fuzzing
# the streaming rewrite (fuzz), each printing its figures. Installs what it needs; about four
# minutes on 8 cores. Fails when any of them finds a fault.
set -uo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends cmake make gcc g++ clang libclang-rt-14-dev >/dev/null ||
  exit 1

echo "== crash, fault, hostile-input and race suites"
cmake -S . -B build-suites -DZARVO_SUITES=ON -DZARVO_TESTS=OFF >/dev/null &&
  cmake --build build-suites -j >/dev/null || exit 1
zarvo=build-suites/zarvo
suites=build-suites/tests/suites
passed=0
failed=0
count() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
count "$suites/hostile_suite" "$zarvo"
count "$suites/fault_suite" "$zarvo" "$suites/zarvo_fault_shim.so"
count "$suites/kill_suite" "$zarvo" "$suites/zarvo_fault_shim.so" 400 20261212
count "$suites/race_suite" "$zarvo" "$suites/zarvo_fault_shim.so"

echo "== fuzzing the streaming rewrite for 60 s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZARVO_FUZZ=ON -DZARVO_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build-fuzz -j >/dev/null || exit 1
corpus=$(mktemp -d)
fuzz() {
  build-fuzz/fuzz/rewrite_stream_fuzzer -max_total_time=60 -timeout=30 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$corpus" fuzz/corpus >build-fuzz/fuzz.log 2>&1
  local status=$?
  grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added)" build-fuzz/fuzz.log
  [ $status -eq 0 ] || tail -n 40 build-fuzz/fuzz.log
  return $status
}
count fuzz
rm -rf "$corpus"

echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
