// The SQL tokenizer: text (UTF-8, zero-terminated) to tokens, one at a time. It allocates
// nothing and keeps no state; the token loop of tavrin3RunParser and the statement scanners
// call it.
#pragma once

// The longest token reported. A longer run (a single token beyond the SQL-length limit, whose
// hard maximum is 1,000,000,000 bytes) is reported as a TK_ILLEGAL of exactly this length, so
// lengths never wrap and the token loop's length budget always refuses such a token.
inline constexpr int kTokenMaxBytes = 0x40000000;

// Length in bytes of the token that starts at z, with its code (sql/tokens.h) in *code. White
// space and comments come back as TK_SPACE; the terminating zero byte is a TK_ILLEGAL of length
// 0; an unterminated quote, a malformed number or blob, or a stray byte is one TK_ILLEGAL token
// covering exactly the bytes the message about it should quote. Any length of text is safe; a
// token is never longer than kTokenMaxBytes.
int tavrin3GetToken(const unsigned char* z, int* code);

// True for the keyword codes the grammar accepts as a name where it cannot use them as keywords.
bool tavrin3TokenFallsBack(int code);

// WINDOW, OVER and FILTER are keywords only in their own clauses and names everywhere else. Each
// function decides from the text after the word (`next`) and, for OVER and FILTER, the code of
// the token fed to the parser just before it; the result is the keyword's code or TK_ID.
int tavrin3WindowKeyword(const unsigned char* next);
int tavrin3OverKeyword(const unsigned char* next, int lastCode);
int tavrin3FilterKeyword(const unsigned char* next, int lastCode);
