#!/usr/bin/env bash
# Runs the runner on a script with one deliberately wrong expectation and checks that exactly
# that record is reported, with its line and both values, and that the run fails.
set -u
runner=$1 script=$2
out=$("$runner" "$script" 2>&1)
status=$?
fail() { echo "selftest: $1"; echo "--- runner output:"; echo "$out"; exit 1; }
[ $status -ne 0 ] || fail "the runner exited with 0"
grep -q "selftest.test:27: wrong result" <<<"$out" || fail "the wrong expectation was not reported at its line"
grep -A4 "selftest.test:27:" <<<"$out" | grep -q "^    4$" || fail "the expected value is not shown"
grep -A6 "selftest.test:27:" <<<"$out" | grep -q "^    3$" || fail "the actual value is not shown"
grep -q "^7 passed, 1 failed$" <<<"$out" || fail "the summary line is wrong"
exit 0
