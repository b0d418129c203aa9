// The keyword table: the 147 keywords of the SQL dialect, their token codes and the hash that
// finds them. The public keyword functions (tavrin3_keyword_*) are built on it.
#pragma once

#include "core/types.h"

inline constexpr int kKeywordCount = 147;

// Token code of the n bytes at z when they spell a keyword (ASCII case-insensitive), else TK_ID.
// Reads exactly n bytes; allocates nothing.
int tavrin3KeywordCode(const unsigned char* z, int n);
