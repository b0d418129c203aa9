// Temporary: the token loop until sql-lex's run_parser.cpp is merged. Deleted then.
#include <cstring>

#include "api/connection.h"
#include "sql/parse_ctx.h"
#include "sql/parser_driver.h"
#include "sql/run_parser.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"

// Drives the parser engine over one SQL text, re-coding some tokens by context, until the end
// code, an error or an unrecognized token stops it. The connection's parse pointer names this
// Parse meanwhile and is put back at the end, so an outer run gets its own back. The result is the
// error count.
int tavrin3RunParser(Parse* parse, const char* sql) {
  alignas(kParserEngineAlign) unsigned char memory[kParserEngineBytes];
  ParserEngine* engine = tavrin3ParserInit(memory, parse);
  tavrin3_db* db = parse->db;
  Parse* saved = db->parse;
  db->parse = parse;
  parse->sql = sql;
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql);
  int last = -1;
  bool fedSinceEnd = false;
  for (;;) {
    int code = 0;
    int n = tavrin3GetToken(z, &code);
    Token token{reinterpret_cast<const char*>(z), (unsigned)n};
    if (code == TK_SPACE) { z += n; continue; }
    // The zero byte is met again on each pass because z does not move. "SELECT 1" therefore gets
    // an empty TK_SEMI first, then code 0; text with nothing but spaces feeds nothing.
    if (code == TK_ILLEGAL && n == 0) {
      if (!fedSinceEnd) break;
      if (last == TK_SEMI) { code = 0; } else { code = TK_SEMI; }
      token = Token{reinterpret_cast<const char*>(z), 0};
    } else if (code == TK_ILLEGAL) {
      tavrin3ErrorMsg(parse, "unrecognized token: \"%T\"", &token);
      break;
    } else {
      if (code == TK_WINDOW) code = tavrin3WindowKeyword(z + n);
      else if (code == TK_OVER) code = tavrin3OverKeyword(z + n, last);
      else if (code == TK_FILTER) code = tavrin3FilterKeyword(z + n, last);
      z += n;
    }
    // A keyword the grammar cannot take here is tried as a name, then as TK_ANY. The made-up end
    // tokens have n == 0 and skip this.
    if (n > 0 && !tavrin3ParserHasAction(engine, code)) {
      if (tavrin3TokenFallsBack(code) && tavrin3ParserHasAction(engine, TK_ID)) code = TK_ID;
      else if (tavrin3ParserHasAction(engine, TK_ANY)) code = TK_ANY;
    }
    tavrin3ParserPush(engine, code, token);
    last = code;
    fedSinceEnd = code != 0;
    parse->tail = reinterpret_cast<const char*>(z);
    if (parse->nErr || parse->rc) break;
    if (code == 0) break;
  }
  tavrin3ParserFinalize(engine);
  if (db->mallocFailed) parse->rc = TAVRIN_NO_MEMORY;
  tavrin3ParseReleaseUnfinished(parse);
  db->parse = saved;
  if (parse->rc == TAVRIN_DONE) parse->rc = TAVRIN_OK;
  return parse->nErr;
}
