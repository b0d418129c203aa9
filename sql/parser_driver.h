// The push interface between the token loop (tavrin3RunParser, sql/run_parser.cpp) and the
// generated parser. The parser side implements these functions; the token loop is their only
// caller. Token codes are those of sql/tokens.h; the grammar declares its terminals under exactly
// those numbers.
//
// Fallback and wildcard are decided by the token loop, not by the grammar: before each push it
// asks tavrin3ParserHasAction() whether the current state can take the token; when it cannot, a
// keyword that may serve as a name is pushed as TK_ID, and any token is pushed as TK_ANY when the
// state accepts the wildcard (inside the arguments of a virtual-table module). For this the
// parser's states must list their lookaheads explicitly (no default reductions outside the
// accepting state), so that the state seen here is the one the next token meets.
#pragma once

#include <cstddef>

#include "core/token.h"

struct Parse;
struct ParserEngine;

// Room the caller provides for one parser engine (state stack of 100 entries and their values),
// aligned to kParserEngineAlign. The parser side checks at compile time that its state fits.
inline constexpr std::size_t kParserEngineBytes = 8192;
inline constexpr std::size_t kParserEngineAlign = 16;

// Builds an empty parser engine inside `memory` (kParserEngineBytes, aligned as above) that
// reports to `parse`. Never allocates; the engine is released with tavrin3ParserFinalize.
ParserEngine* tavrin3ParserInit(void* memory, Parse* parse);

// Feeds one token (code of sql/tokens.h, or 0 for the end of input) with its text. Reductions run
// the grammar's actions, which build trees and hand finished statements to the code generators.
// On a syntax error the parser records "near \"%T\": syntax error" (or "incomplete input" when the
// token has length 0, as the synthetic end-of-statement tokens do) in `parse`, destroys the token
// and everything on its stack; on a stack of more than 100 entries it records "parser stack
// overflow". The token loop stops as soon as parse->nErr or parse->rc is set after a push.
void tavrin3ParserPush(ParserEngine* engine, int code, Token token);

// True when pushing `code` now would be accepted: the reductions it causes lead to a state that
// shifts it. Reads the tables only; changes nothing.
bool tavrin3ParserHasAction(const ParserEngine* engine, int code);

// Pops and destroys every value left on the stack (through the per-symbol destructors) and
// leaves the engine unusable. Safe after an error or an accepted input.
void tavrin3ParserFinalize(ParserEngine* engine);

// Frees what an unfinished statement leaves on the `Parse` after the token loop: the table or
// trigger under construction (the table stays when declaring a virtual table) and the list of
// parameter names.
void tavrin3ParseReleaseUnfinished(Parse* parse);
