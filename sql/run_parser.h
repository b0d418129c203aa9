// The token loop: SQL text in, one parsed and compiled statement out.
#pragma once

struct Parse;

// Tokenizes the zero-terminated UTF-8 text `sql` and feeds the tokens to the parser until the
// first statement is compiled, an error stops it, or the text ends. Needs parse->db, with the
// connection mutex held. Sets parse->tail to the text after the statement (or after the token
// that failed). Returns the error count: 0 on success; otherwise non-zero with parse->rc and
// parse->errMsg set (the message is logged as "<message> in \"<rest of the text>\"").
[[nodiscard]] int tavrin3RunParser(Parse* parse, const char* sql);
