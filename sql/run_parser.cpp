// The token loop between the tokenizer and the parser. It owns the decisions the grammar tables
// cannot make: which words are keywords in context (WINDOW, OVER, FILTER), when a keyword stands
// for a name, when any token is taken as a virtual-table module argument, and how the end of the
// text is announced.
#include "sql/run_parser.h"

#include "api/connection.h"
#include "api/tavrin3.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/parse_ctx.h"
#include "sql/parser_driver.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"

namespace {

// The code the parser is given for a token it cannot take as it is: a keyword that may serve as
// a name becomes TK_ID, and inside module arguments any token becomes the wildcard. Tokens of
// length 0 (the synthetic end of statement, the end of input) are never replaced, so an
// unfinished statement always reaches the parser's error path.
int codeForParser(const ParserEngine* engine, int code, unsigned int length) {
  if (length == 0 || tavrin3ParserHasAction(engine, code)) return code;
  if (tavrin3TokenFallsBack(code) && tavrin3ParserHasAction(engine, TK_ID)) return TK_ID;
  if (tavrin3ParserHasAction(engine, TK_ANY)) return TK_ANY;
  return code;
}

// Restores the connection's current compilation when the loop ends, however it ends.
class CurrentParse {
 public:
  CurrentParse(tavrin3_db* db, Parse* parse) : db_(db), outer_(db->parse) { db->parse = parse; }
  ~CurrentParse() { db_->parse = outer_; }
  CurrentParse(const CurrentParse&) = delete;
  CurrentParse& operator=(const CurrentParse&) = delete;

 private:
  tavrin3_db* db_;
  Parse* outer_;
};

}  // namespace

int tavrin3RunParser(Parse* parse, const char* sql) {
  tavrin3_db* db = parse->db;
  if (db->vdbeExecCount == 0) __atomic_store_n(&db->isInterrupted, 0, __ATOMIC_RELAXED);
  CurrentParse current(db, parse);
  parse->rc = TAVRIN_OK;
  parse->sql = sql;
  parse->tail = sql;

  // The engine and its 100-entry stack live in this frame: parsing allocates only tree nodes.
  alignas(kParserEngineAlign) unsigned char engineMemory[kParserEngineBytes];
  ParserEngine* engine = tavrin3ParserInit(engineMemory, parse);

  i64 budget = db->limits[TAVRIN_LIMIT_SQL_LENGTH];
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql);
  int lastCode = -1;  // code last fed; 0 once the end of input has been fed
  for (;;) {
    int code;
    int n = tavrin3GetToken(z, &code);
    budget -= n;
    if (budget < 0) {
      parse->rc = TAVRIN_TOO_BIG;
      parse->nErr++;
      break;
    }
    if (code >= TK_WINDOW) {
      // Only the rarer tokens pay for the interrupt check; every space between words is one.
      if (__atomic_load_n(&db->isInterrupted, __ATOMIC_RELAXED)) {
        parse->rc = TAVRIN_INTERRUPTED;
        parse->nErr++;
        break;
      }
      if (code == TK_SPACE) {
        z += n;
        continue;
      }
      if (z[0] == 0) {
        // The end of the text: close an open statement with ";", then announce the end once.
        if (lastCode == TK_SEMI) {
          code = TK_END_OF_INPUT;
        } else if (lastCode == TK_END_OF_INPUT) {
          break;
        } else {
          code = TK_SEMI;
        }
        n = 0;
      } else if (code == TK_WINDOW) {
        code = tavrin3WindowKeyword(z + n);
      } else if (code == TK_OVER) {
        code = tavrin3OverKeyword(z + n, lastCode);
      } else if (code == TK_FILTER) {
        code = tavrin3FilterKeyword(z + n, lastCode);
      } else {
        Token bad{reinterpret_cast<const char*>(z), (unsigned int)n};
        tavrin3ErrorMsg(parse, "unrecognized token: \"%T\"", &bad);
        break;
      }
    }
    Token token{reinterpret_cast<const char*>(z), (unsigned int)n};
    tavrin3ParserPush(engine, codeForParser(engine, code, token.n), token);
    lastCode = code;
    z += n;
    if (parse->rc != TAVRIN_OK || parse->nErr != 0) break;
  }
  tavrin3ParserFinalize(engine);

  parse->tail = reinterpret_cast<const char*>(z);
  if (db->mallocFailed) parse->rc = TAVRIN_NO_MEMORY;
  int nErr = 0;
  if (parse->errMsg != nullptr || (parse->rc != TAVRIN_OK && parse->rc != TAVRIN_DONE)) {
    if (parse->errMsg == nullptr) parse->errMsg = tavrin3MPrintf(db, "%s", tavrin3_errstr(parse->rc));
    if (parse->rc == TAVRIN_OK || parse->rc == TAVRIN_DONE) parse->rc = TAVRIN_ERROR;
    tavrin3_log(parse->rc, "%s in \"%s\"", parse->errMsg ? parse->errMsg : "", parse->tail);
    nErr = 1;
  } else {
    parse->rc = TAVRIN_OK;  // TAVRIN_DONE only told the loop to stop
  }
  tavrin3ParseReleaseUnfinished(parse);
  return nErr;
}
