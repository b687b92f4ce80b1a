#!/usr/bin/env bash
# Mutation fuzzing of every fuzz target (one per folder of corpus/) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, each for a
# fixed time:
#
#   tests/fuzz/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
#
# Each target works on a copy of its seed corpus kept in the build folder, so
# the inputs libFuzzer finds interesting stay out of the repository. An input
# that crashes, hangs, leaks or exhausts memory is written into the target's
# corpus folder, named by libFuzzer after its kind and content hash
# (crash-<sha1>, timeout-<sha1>, ...), and fails the run: the corpus replay
# under ctest keeps running it from then on, once it is committed.
set -euo pipefail
cd "$(dirname "$0")/../.."

if (($# != 2)); then
    echo "usage: $0 BUILD_DIR SECONDS_PER_TARGET" >&2
    exit 2
fi
build=$1
seconds=$2
corpora=tests/fuzz/corpus

targets=()
for dir in "$corpora"/*/; do
    targets+=("$(basename "$dir")")
done

# clang for libFuzzer; -O1 keeps the run fast, and -g1 (line tables only)
# gives reports with file and line at a fifth less compile time than -g.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DHALVORN_BUILD_TESTS=ON \
    -DHALVORN_PYTHON=OFF -DHALVORN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

passed=0
failed=0
for target in "${targets[@]}"; do
    work=$build/fuzz-work/$target
    log=$build/fuzz-work/$target.log
    mkdir -p "$work"
    cp "$corpora/$target"/* "$work"/
    before=$(LC_ALL=C ls -1 "$corpora/$target")
    # A single input is given 10 s and 2 GiB: far more than any parser needs
    # for inputs of libFuzzer's default size limit.
    if "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$corpora/$target/" -print_final_stats=1 "$work" >"$log" 2>&1; then
        echo "$target: $(grep -m1 '^Done ' "$log")"
        passed=$((passed + 1))
    else
        tail -n 60 "$log"
        echo "$target FAILED; inputs saved into $corpora/$target/ (commit them):"
        LC_ALL=C comm -13 <(echo "$before") <(LC_ALL=C ls -1 "$corpora/$target")
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
