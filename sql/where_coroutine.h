// Loop code of FROM subqueries (where_coroutine.cpp), called from the loop code generator.
#pragma once

#include "sql/where_int.h"

// Before the head of level: calls the filler of its materialized subquery (once per run unless
// correlated) and opens the level's cursor on a table another item filled.
void whereCodeSubqueryFill(WhereInfo* info, LoopLevel* level);
// The head of a loop over a co-routine (InitCoroutine, Yield to the break label) and its tail
// (Goto the Yield). Returns false, emitting nothing, when level is not such a loop.
bool whereCodeCoroutineHead(WhereInfo* info, LoopLevel* level);
// The scan that fills an automatic index: Rewind of the table, or running the co-routine.
// Returns the address the step jumps back to.
int whereAutoIndexScanStart(WhereInfo* info, LoopLevel* level, int addrDone);
// The step of that scan; for a co-routine the reads since addrTop become copies of its row.
void whereAutoIndexScanEnd(WhereInfo* info, LoopLevel* level, int addrTop, int indexCursor);
// After the tails: reads of a co-routine's cursor become copies of its current row (or reads of
// its automatic index).
void whereCoroutineTranslate(WhereInfo* info);
