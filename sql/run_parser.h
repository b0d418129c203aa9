// The token loop: SQL text in, one parsed and compiled statement out.
#pragma once

struct Parse;

// Tokenizes the zero-terminated UTF-8 text `sql` and feeds the tokens to the parser until the
// first statement is compiled, an error stops it, or the text ends. Needs parse->db, with the
// connection mutex held. Sets parse->sql to `sql` and parse->tail to the text after the statement
// (or after the token that failed; at the illegal token itself). Returns 0 with parse->rc
// TAVRIN_OK on success; otherwise 1 with parse->rc and parse->errMsg set, the message logged as
// "<message> in \"<rest of the text>\"".
[[nodiscard]] int tavrin3RunParser(Parse* parse, const char* sql);
