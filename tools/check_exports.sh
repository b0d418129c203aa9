#!/usr/bin/env bash
# Fails if the shared library exports any defined dynamic symbol outside the tavrin3_ interface.
set -euo pipefail
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v -E '^tavrin3_' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' \
  | grep -v -E '^__odr_asan[._]' || true)   # AddressSanitizer's ODR markers in sanitizer builds
count=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -c -E '^tavrin3_' || true)
if [ -n "$bad" ]; then
  echo "symbols exported outside the tavrin3_ interface:"
  echo "$bad"
  exit 1
fi
echo "$count tavrin3_ symbols exported, no others"
