// ANALYZE and the statistics it keeps: the code generator that walks every index in key order
// and stores one row per index in "tavrin_stat1" (sql/analyze.cpp), and the loader that reads
// those rows back into the row estimates of the catalog (sql/analyze_load.cpp).
//
// What the planner reads after loading: Table::rowEstimate / widthEstimate and the TF_HASSTAT1
// flag; Index::rowEstimates[0..keyCount], widthEstimate and the bits hasStat1, unordered and
// noSkipScan. Indexes without a stat row carry the default estimates.
#pragma once

#include "core/types.h"
#include "sql/where.h"  // LogScale

struct Index;
struct Parse;
struct Token;
struct Table;
struct tavrin3_db;

// ---------------------------------------------------------------- code generation
// The statement ANALYZE [name1[.name2]] (the entry point tavrin3Analyze without its printing
// path): no name analyses every database but temp; a database name that database; otherwise the
// index of that name, or else the table ("no such table: %s" when neither exists).
void tavrin3BuildAnalyze(Parse* parse, const Token* name1, const Token* name2);
// Codes the analysis of every table of database iDb (tables whose name begins with "tavrin_",
// views and virtual tables are left out), ending with LoadAnalysis. Errors go to parse.
void analyzeDatabase(Parse* parse, int iDb);
// Codes the analysis of one table, or only of its index onlyIndex when given.
void analyzeTable(Parse* parse, Table* table, Index* onlyIndex);

// ---------------------------------------------------------------- loading
// Reloads the statistics of database iDb into its catalog: clears every has-statistics mark,
// reads "tavrin_stat1" when it exists and gives every index without a row the default
// estimates. Damaged or unknown rows are skipped (their objects keep defaults). Returns
// TAVRIN_OK, or TAVRIN_NO_MEMORY with the connection in its out-of-memory state.
[[nodiscard]] int tavrin3AnalysisLoad(tavrin3_db* db, int iDb);

// Decodes the stat text `text` (decimal numbers separated by blanks, then option words) into
// count LogScale values (fewer when the text has fewer numbers; the rest are left alone).
// Options: with index given, "unordered" sets index->unordered and "noskipscan" its
// noSkipScan (both are cleared first); "sz=N" sets *width to the LogScale of max(N, 2) when
// width is given. Never reads past the terminating zero.
void decodeIntArray(const char* text, int count, LogScale* estimates, Index* index, LogScale* width);

// The default row estimates of an index without statistics: the table's estimate raised to
// at least 99 (minus 10 for a partial index), then 33, 32, 30, 28, 26 and 23 for further key
// columns, never above the first; 0 after the last key column of a unique index. The table's
// own estimate is left as it is (it may come from ANALYZE).
void tavrin3DefaultRowEstimates(Index* index);

// One average of the stat text: ceil(rows / distinct), 0 when distinct is 0, and 1 in place of
// 2 when distinct × 11 >= rows × 10 (nearly every value distinct).
u64 analyzeAverageRows(u64 rows, u64 distinct);
