// The statement workloads of the front-end benchmarks: a list of statement templates, each
// printf-formatted with the statement's number for every %d, taken round-robin.
#pragma once

#include <cstddef>
#include <cstdio>

// Calls add(statement) for statement numbers 0 .. count-1; template i % N gives statement i.
template <size_t N, typename Add>
void expandStatements(const char* const (&templates)[N], int count, Add add) {
  char buf[1024];
  for (int i = 0; i < count; i++) {
    snprintf(buf, sizeof buf, templates[i % N], i, i);
    add(static_cast<const char*>(buf));
  }
}
