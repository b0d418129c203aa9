/* The SQL grammar. GNU Bison 3.8 turns it into a pure push parser (sql/build.cmake); the
 * tokenizer's driver pushes one token at a time through sql/parser_driver.h.
 *
 * Every terminal is declared under its fixed token code (sql/tokens.h; the static_asserts at the
 * end check each one). Operator precedence lives in the declarations below, so the tables settle
 * it; the remaining conflicts are counted by %expect and explained where the rules are.
 *
 * Ownership: each rule action owns the values of its right-hand side. It either links them into
 * the value it builds or frees them. A value that is still on the stack when parsing stops (a
 * syntax error, an error raised by an action, the end of the statement) is freed by the
 * %destructor of its kind, so nothing leaks on any path.
 */

%require "3.8"
%define api.pure full
%define api.push-pull push
%define api.prefix {tvsql}
%define api.token.prefix {PTK_}
/* Reductions happen only on a real lookahead, so the fallback lookup in the driver sees the
 * actions of the state the parser is really in, and errors are reported at the first token that
 * cannot continue the statement. */
%define lr.default-reduction accepting
%define parse.error simple
%parse-param {Parse* parse}

/* The five shift/reduce conflicts are one: ON after a FROM term of INSERT ... SELECT (one per
 * kind of term). It starts a join constraint, not an upsert, as the shift makes it; such a SELECT
 * needs a WHERE clause before ON CONFLICT.
 * Two traps do not reach the tables. "x IS NOT y" against prefix NOT: IS alone reduces with a
 * precedence below NOT's, so NOT after IS is always shifted as part of IS NOT (see is_op).
 * "x BETWEEN a AND b" against "a AND b": the driver pushes the AND that closes the low bound of a
 * BETWEEN as BETWEEN_AND (tavrin3ParserPush), so the two never meet. */
%expect 5

%code requires {
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"
}

%code {
#include <cstring>

#include "api/tavrin3.h"
#include "core/malloc.h"
#include "sql/statements.h"
#include "sql/tree_build.h"

// The stack never grows: 100 entries in the parser state, and a push onto a full stack is an
// error ("parser stack overflow") after which everything on it is destroyed. Bison stores a new
// state before it checks for room, so its array has one slot more than the usable depth.
#define YYINITDEPTH 101
#define YYMAXDEPTH 101
#define yyoverflow(msg, ss, ssSize, vs, vsSize, stackSize) tavrin3ParserStackOverflow(parse)
// The state is never allocated by the parser itself (see tavrin3ParserInit).
#define YYMALLOC(n) nullptr
#define YYFREE(p) ((void)(p))

static void tvsqlerror(Parse* parse, const char* message);
void tavrin3ParserStackOverflow(Parse* parse);

namespace {
inline tavrin3_db* dbOf(Parse* p) { return p->db; }
// Spans of text for the messages and the stored source of expressions.
inline Token spanTo(Token from, Token to) {
  return Token{from.z, static_cast<unsigned>(to.z + to.n - from.z)};
}
inline Token noToken() { return Token{nullptr, 0}; }
}  // namespace
}

%union {
  Token tok;
  int i;
  const char* mark;
  Expr* expr;
  ExprList* list;
  Select* select;
  SrcList* src;
  IdList* ids;
  With* with;
  Window* window;
  Upsert* upsert;
  TriggerStep* step;
  Cte* cte;
  FrameBound bound;
  OnOrUsing onUsing;
  TriggerEvent event;
  SrcPrefix prefix;
}

/* Terminals, under their fixed codes. */
%token <tok> SEMI 1 EXPLAIN 2 QUERY 3 PLAN 4 BEGIN 5 TRANSACTION 6 DEFERRED 7 IMMEDIATE 8
%token <tok> EXCLUSIVE 9 COMMIT 10 END 11 ROLLBACK 12 SAVEPOINT 13 RELEASE 14 TO 15 TABLE 16
%token <tok> CREATE 17 IF 18 NOT 19 EXISTS 20 TEMP 21 LP 22 RP 23 AS 24 COMMA 25 WITHOUT 26
%token <tok> ABORT 27 ACTION 28 AFTER 29 ANALYZE 30 ASC 31 ATTACH 32 BEFORE 33 BY 34
%token <tok> CASCADE 35 CAST 36 CONFLICT 37 DATABASE 38 DESC 39 DETACH 40 EACH 41 FAIL 42
%token <tok> OR 43 AND 44 IS 45 MATCH 46 LIKE_KW 47 BETWEEN 48 IN 49 ISNULL 50 NOTNULL 51
%token <tok> NE 52 EQ 53 GT 54 LE 55 LT 56 GE 57 ESCAPE 58 ID 59 COLUMNKW 60 DO 61 FOR 62
%token <tok> IGNORE 63 INITIALLY 64 INSTEAD 65 NO 66 KEY 67 OF 68 OFFSET 69 PRAGMA 70
%token <tok> RAISE 71 RECURSIVE 72 REPLACE 73 RESTRICT 74 ROW 75 ROWS 76 TRIGGER 77 VACUUM 78
%token <tok> VIEW 79 VIRTUAL 80 WITH 81 NULLS 82 FIRST 83 LAST 84 CURRENT 85 FOLLOWING 86
%token <tok> PARTITION 87 PRECEDING 88 RANGE 89 UNBOUNDED 90 EXCLUDE 91 GROUPS 92 OTHERS 93
%token <tok> TIES 94 GENERATED 95 ALWAYS 96 MATERIALIZED 97 REINDEX 98 RENAME 99 CTIME_KW 100
%token <tok> ANY 101 BITAND 102 BITOR 103 LSHIFT 104 RSHIFT 105 PLUS 106 MINUS 107 STAR 108
%token <tok> SLASH 109 REM 110 CONCAT 111 PTR 112 COLLATE 113 BITNOT 114 ON 115 INDEXED 116
%token <tok> STRING 117 JOIN_KW 118 CONSTRAINT 119 DEFAULT 120 NULL 121 PRIMARY 122 UNIQUE 123
%token <tok> CHECK 124 REFERENCES 125 AUTOINCR 126 INSERT 127 DELETE 128 UPDATE 129 SET 130
%token <tok> DEFERRABLE 131 FOREIGN 132 DROP 133 UNION 134 ALL 135 EXCEPT 136 INTERSECT 137
%token <tok> SELECT 138 VALUES 139 DISTINCT 140 DOT 141 FROM 142 JOIN 143 USING 144 ORDER 145
%token <tok> GROUP 146 HAVING 147 LIMIT 148 WHERE 149 RETURNING 150 INTO 151 NOTHING 152
%token <tok> FLOAT 153 BLOB 154 INTEGER 155 VARIABLE 156 CASE 157 WHEN 158 THEN 159 ELSE 160
%token <tok> INDEX 161 ALTER 162 ADD 163 WINDOW 164 OVER 165 FILTER 166
/* Never produced by the tokenizer: the AND of "x BETWEEN a AND b", told apart by the driver. */
%token <tok> BETWEEN_AND 185

/* Precedence, loosest first; every two-operand level is left-associative. ESCAPE sits just above
 * the LIKE level: "a LIKE b ESCAPE c" shifts ESCAPE, and the pattern is everything tighter
 * before it. */
%left OR
%left AND
%right NOT
%left IS MATCH LIKE_KW BETWEEN IN ISNULL NOTNULL
%precedence ESCAPE
%left NE EQ
%left GT LE LT GE
%left BITAND BITOR LSHIFT RSHIFT
%left PLUS MINUS
%left STAR SLASH REM
%left CONCAT PTR
%precedence COLLATE
%precedence BITNOT

%type <tok> nm ids idj join_nm signed plus_num minus_num number typetoken typename
%type <tok> likeop dbnm collate_opt nmnum indexed_opt indexed_by as
%type <tok> trnm createkw conslist_opt
%type <i> transtype ifnotexists ifexists temp distinct sortorder nulls_opt uniqueflag
%type <i> conflict_opt orconf resolvetype raisetype insert_cmd autoinc refargs refarg refact
%type <i> defer_subclause init_deferred_pred_opt defer_subclause_opt multiselect_op joinop
%type <i> frame_unit frame_exclude_opt frame_exclude materialized trigger_time explain
%type <i> table_options table_option database_kw_opt in_op between_op is_op
%type <mark> text_mark token_mark
%type <expr> expr term where_opt having_opt limit_opt case_operand case_else key_opt vinto
%type <expr> where_ret filter_clause when_clause
%type <list> exprlist nexprlist sortlist groupby_opt orderby_opt selcollist sclp setlist
%type <list> case_exprlist eidlist_opt eidlist paren_exprlist
%type <select> select selectnowith oneselect values
%type <src> fullname xfullname seltablist stl_prefix from
%type <ids> idlist idlist_opt
%type <with> wqlist
%type <window> windowdefn_list windowdefn window over_clause filter_over frame_opt window_clause
%type <cte> wqitem
%type <upsert> upsert
%type <step> trigger_cmd_list trigger_cmd
%type <bound> frame_bound frame_bound_s frame_bound_e
%type <onUsing> on_using
%type <event> trigger_event
%type <prefix> stl_prefix_join

%destructor { tavrin3ExprDelete(dbOf(parse), $$); } <expr>
%destructor { tavrin3ExprListDelete(dbOf(parse), $$); } <list>
%destructor { tavrin3SelectDelete(dbOf(parse), $$); } <select>
%destructor { tavrin3SrcListDelete(dbOf(parse), $$); } <src>
%destructor { tavrin3IdListDelete(dbOf(parse), $$); } <ids>
%destructor { tavrin3WithDelete(dbOf(parse), $$); } <with>
%destructor { tavrin3CteDelete(dbOf(parse), $$); } <cte>
%destructor { tavrin3WindowListDelete(dbOf(parse), $$); } <window>
%destructor { tavrin3UpsertDelete(dbOf(parse), $$); } <upsert>
%destructor { tavrin3TriggerStepDelete(dbOf(parse), $$); } <step>
%destructor { tavrin3ExprDelete(dbOf(parse), $$.expr); } <bound>
%destructor { tavrin3OnOrUsingClear(dbOf(parse), &$$); } <onUsing>
%destructor { tavrin3IdListDelete(dbOf(parse), $$.columns); } <event>
%destructor { tavrin3SrcListDelete(dbOf(parse), $$.list); } <prefix>

%start input

%%

input: cmdlist ;
cmdlist: cmdlist ecmd | ecmd ;
ecmd: SEMI
    | cmdx SEMI
    | explain cmdx SEMI
    ;
explain: EXPLAIN { parse->explain = 1; $$ = 1; }
       | EXPLAIN QUERY PLAN { parse->explain = 2; $$ = 2; }
       ;
cmdx: cmd { tavrin3ParseFinishStatement(parse); } ;

/* Transactions and savepoints. */
cmd: BEGIN transtype trans_opt { tavrin3BeginTransaction(parse, $2); }
   | COMMIT trans_opt { tavrin3EndTransaction(parse, TK_COMMIT); }
   | END trans_opt { tavrin3EndTransaction(parse, TK_COMMIT); }
   | ROLLBACK trans_opt { tavrin3EndTransaction(parse, TK_ROLLBACK); }
   | SAVEPOINT nm { tavrin3Savepoint(parse, SAVEPOINT_BEGIN, &$2); }
   | RELEASE savepoint_opt nm { tavrin3Savepoint(parse, SAVEPOINT_RELEASE, &$3); }
   | ROLLBACK trans_opt TO savepoint_opt nm { tavrin3Savepoint(parse, SAVEPOINT_ROLLBACK, &$5); }
   ;
transtype: %empty { $$ = TK_DEFERRED; }
         | DEFERRED { $$ = TK_DEFERRED; }
         | IMMEDIATE { $$ = TK_IMMEDIATE; }
         | EXCLUSIVE { $$ = TK_EXCLUSIVE; }
         ;
trans_opt: %empty | TRANSACTION | TRANSACTION nm ;
savepoint_opt: SAVEPOINT | %empty ;

/* Tables. */
cmd: create_table create_table_args ;
create_table: createkw temp TABLE ifnotexists nm dbnm {
    tavrin3StartTable(parse, &$5, &$6, $2, 0, 0, $4);
  }
  ;
createkw: CREATE { $$ = $1; } ;
ifnotexists: %empty { $$ = 0; } | IF NOT EXISTS { $$ = 1; } ;
temp: TEMP { $$ = 1; } | %empty { $$ = 0; } ;
create_table_args: LP columnlist conslist_opt RP table_options {
    tavrin3EndTable(parse, &$3, &$4, $5, nullptr);
  }
  | AS select { tavrin3EndTable(parse, nullptr, nullptr, 0, $2); }
  ;
table_options: %empty { $$ = 0; }
             | table_option { $$ = $1; }
             | table_options COMMA table_option { $$ = $1 | $3; }
             ;
table_option: WITHOUT nm { $$ = tavrin3TableOption(parse, &$2, true); }
            | nm { $$ = tavrin3TableOption(parse, &$1, false); }
            ;
columnlist: columnlist COMMA columnname carglist | columnname carglist ;
columnname: nm typetoken { tavrin3AddColumn(parse, &$1, &$2); } ;

/* Names: identifiers, INDEXED, and keywords that fell back to identifiers (ids); in most places
 * also strings and the join words (nm). */
ids: ID | STRING ;
idj: ID | INDEXED ;
nm: idj | STRING | JOIN_KW ;

typetoken: %empty { $$ = noToken(); }
         | typename { $$ = $1; }
         | typename LP signed RP { $$ = spanTo($1, $4); }
         | typename LP signed COMMA signed RP { $$ = spanTo($1, $6); }
         ;
typename: ids { $$ = $1; }
        | typename ids { $$ = spanTo($1, $2); }
        ;
signed: plus_num | minus_num ;
plus_num: PLUS number { $$ = $2; } | number ;
minus_num: MINUS number { $$ = $2; } ;
number: INTEGER | FLOAT ;

/* The text of a DEFAULT value or CHECK expression is taken from the SQL: token_mark records
 * where the next token starts. */
token_mark: %empty { $$ = parse->lookahead.z; } ;
text_mark: %empty { $$ = parse->lookahead.z; } ;

carglist: carglist ccons | %empty ;
ccons: CONSTRAINT nm { parse->constraintName = $2; }
     | DEFAULT token_mark term {
         tavrin3AddDefaultValue(parse, $3, $2, tavrin3TokenEnd(parse->prevToken));
       }
     | DEFAULT LP expr RP { tavrin3AddDefaultValue(parse, $3, $2.z + 1, $4.z); }
     | DEFAULT PLUS token_mark term {
         tavrin3AddDefaultValue(parse, $4, $3, tavrin3TokenEnd(parse->prevToken));
       }
     | DEFAULT MINUS token_mark term {
         const char* end = tavrin3TokenEnd(parse->prevToken);
         Expr* neg = tavrin3PExpr(parse, TK_UMINUS, $4, nullptr);
         tavrin3AddDefaultValue(parse, neg, $2.z, end);
       }
     | DEFAULT token_mark idj {
         const char* end = $3.z + $3.n;
         // A bare word is taken as a string; TRUE and FALSE are the boolean values.
         Expr* v = tavrin3ExprAlloc(dbOf(parse), TK_STRING, &$3, 1);
         if (v) tavrin3ExprIdToTrueFalse(v);
         tavrin3AddDefaultValue(parse, v, $2, end);
       }
     | NULL conflict_opt
     | NOT NULL conflict_opt { tavrin3AddNotNull(parse, $3); }
     | PRIMARY KEY sortorder conflict_opt autoinc {
         tavrin3AddPrimaryKey(parse, nullptr, $4, $5, $3);
       }
     | UNIQUE conflict_opt {
         tavrin3CreateIndex(parse, nullptr, nullptr, nullptr, nullptr, $2, nullptr, nullptr, 0, 0,
                            INDEX_KIND_UNIQUE);
       }
     | CHECK LP expr RP { tavrin3AddCheckConstraint(parse, $3, $2.z + 1, $4.z); }
     | REFERENCES nm eidlist_opt refargs { tavrin3CreateForeignKey(parse, nullptr, &$2, $3, $4); }
     | defer_subclause { tavrin3DeferForeignKey(parse, $1); }
     | COLLATE ids { tavrin3AddCollateType(parse, &$2); }
     | GENERATED ALWAYS AS generated
     | AS generated
     ;
generated: LP expr RP { tavrin3AddGenerated(parse, $2, nullptr); }
         | LP expr RP ID { tavrin3AddGenerated(parse, $2, &$4); }
         ;
autoinc: %empty { $$ = 0; } | AUTOINCR { $$ = 1; } ;

/* Foreign-key actions pack into an int: the ON DELETE action in bits 0..7, ON UPDATE in
 * 8..15; "refarg" carries the value in its low half and the mask of its field in the high. */
refargs: %empty { $$ = OE_None; }
       | refargs refarg { $$ = ($1 & ~(($2 >> 16) & 0xffff)) | ($2 & 0xffff); }
       ;
refarg: MATCH nm { $$ = 0; }
      | ON INSERT refact { $$ = 0; }
      | ON DELETE refact { $$ = $3 | (0x00ff << 16); }
      | ON UPDATE refact { $$ = ($3 << 8) | (0xff00 << 16); }
      ;
refact: SET NULL { $$ = OE_SetNull; }
      | SET DEFAULT { $$ = OE_SetDflt; }
      | CASCADE { $$ = OE_Cascade; }
      | RESTRICT { $$ = OE_Restrict; }
      | NO ACTION { $$ = OE_None; }
      ;
defer_subclause: NOT DEFERRABLE init_deferred_pred_opt { $$ = 0; }
               | DEFERRABLE init_deferred_pred_opt { $$ = $2; }
               ;
init_deferred_pred_opt: %empty { $$ = 0; }
                      | INITIALLY DEFERRED { $$ = 1; }
                      | INITIALLY IMMEDIATE { $$ = 0; }
                      ;

/* The comma before the table constraints marks where the column definitions end. */
conslist_opt: %empty { $$ = noToken(); } | COMMA conslist { $$ = $1; } ;
conslist: conslist tconscomma tcons | tcons ;
tconscomma: COMMA { parse->constraintName = noToken(); } | %empty ;
tcons: CONSTRAINT nm { parse->constraintName = $2; }
     | PRIMARY KEY LP sortlist autoinc RP conflict_opt {
         tavrin3AddPrimaryKey(parse, $4, $7, $5, 0);
       }
     | UNIQUE LP sortlist RP conflict_opt {
         tavrin3CreateIndex(parse, nullptr, nullptr, nullptr, $3, $5, nullptr, nullptr, 0, 0,
                            INDEX_KIND_UNIQUE);
       }
     | CHECK LP expr RP conflict_opt { tavrin3AddCheckConstraint(parse, $3, $2.z + 1, $4.z); }
     | FOREIGN KEY LP eidlist RP REFERENCES nm eidlist_opt refargs defer_subclause_opt {
         tavrin3CreateForeignKey(parse, $4, &$7, $8, $9);
         tavrin3DeferForeignKey(parse, $10);
       }
     ;
defer_subclause_opt: %empty { $$ = 0; } | defer_subclause { $$ = $1; } ;

conflict_opt: %empty { $$ = OE_Default; } | ON CONFLICT resolvetype { $$ = $3; } ;
orconf: %empty { $$ = OE_Default; } | OR resolvetype { $$ = $2; } ;
resolvetype: raisetype { $$ = $1; }
           | IGNORE { $$ = OE_Ignore; }
           | REPLACE { $$ = OE_Replace; }
           ;
raisetype: ROLLBACK { $$ = OE_Rollback; }
         | ABORT { $$ = OE_Abort; }
         | FAIL { $$ = OE_Fail; }
         ;

cmd: DROP TABLE ifexists fullname { tavrin3DropTable(parse, $4, 0, $3); }
   | DROP VIEW ifexists fullname { tavrin3DropTable(parse, $4, 1, $3); }
   | DROP INDEX ifexists fullname { tavrin3DropIndex(parse, $4, $3); }
   | DROP TRIGGER ifexists fullname { tavrin3DropTrigger(parse, $4, $3); }
   ;
ifexists: IF EXISTS { $$ = 1; } | %empty { $$ = 0; } ;

cmd: createkw temp VIEW ifnotexists nm dbnm eidlist_opt AS select {
    tavrin3CreateView(parse, &$1, &$5, &$6, $7, $9, $2, $4);
  }
  ;

/* Queries. */
cmd: select { tavrin3Select(parse, $1); } ;

select: WITH wqlist selectnowith { $$ = tavrin3SelectAttachWith(parse, $3, $2, 0); }
      | WITH RECURSIVE wqlist selectnowith { $$ = tavrin3SelectAttachWith(parse, $4, $3, 1); }
      | selectnowith { $$ = $1; }
      ;
selectnowith: oneselect { $$ = $1; }
            | selectnowith multiselect_op oneselect {
                $$ = tavrin3SelectCompound(parse, $1, $2, $3);
              }
            ;
multiselect_op: UNION { $$ = SELECT_UNION; }
              | UNION ALL { $$ = SELECT_ALL; }
              | EXCEPT { $$ = SELECT_EXCEPT; }
              | INTERSECT { $$ = SELECT_INTERSECT; }
              ;
oneselect: SELECT distinct selcollist from where_opt groupby_opt having_opt orderby_opt limit_opt {
    $$ = tavrin3SelectNew(parse, $3, $4, $5, $6, $7, $8, (u32)$2, $9);
  }
  | SELECT distinct selcollist from where_opt groupby_opt having_opt window_clause orderby_opt
    limit_opt {
    $$ = tavrin3SelectNew(parse, $3, $4, $5, $6, $7, $9, (u32)$2, $10);
    tavrin3SelectAttachWindows(parse, $$, $8);
  }
  | values { $$ = $1; }
  ;
/* Each row of VALUES is a Select of its own, joined to the previous row by UNION ALL. */
values: VALUES LP nexprlist RP {
    $$ = tavrin3SelectNew(parse, $3, nullptr, nullptr, nullptr, nullptr, nullptr, SF_Values,
                          nullptr);
  }
  | values COMMA LP nexprlist RP { $$ = tavrin3SelectValuesRow(parse, $1, $4); }
      ;
distinct: DISTINCT { $$ = SF_Distinct; } | ALL { $$ = SF_All; } | %empty { $$ = 0; } ;

/* Result columns. The text between the marks is the column's name when it has no alias. */
sclp: selcollist COMMA { $$ = $1; } | %empty { $$ = nullptr; } ;
selcollist: sclp text_mark expr text_mark as {
    $$ = tavrin3ExprListAppend(parse, $1, $3);
    if ($5.n > 0) tavrin3ExprListSetName(parse, $$, &$5, 1);
    else tavrin3ExprListSetSpan(parse, $$, $2, $4);
  }
  | sclp text_mark STAR {
    Expr* star = tavrin3Expr(dbOf(parse), TK_ASTERISK, nullptr);
    $$ = tavrin3ExprListAppend(parse, $1, star);
  }
  | sclp text_mark nm DOT STAR {
    Expr* star = tavrin3PExpr(parse, TK_ASTERISK, nullptr, nullptr);
    Expr* table = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$3, 1);
    $$ = tavrin3ExprListAppend(parse, $1, tavrin3PExpr(parse, TK_DOT, table, star));
  }
  ;
as: AS nm { $$ = $2; } | ids { $$ = $1; } | %empty { $$ = noToken(); } ;

/* FROM. A join operator travels with the list it follows (stl_prefix_join) and is given to the
 * term appended after it. */
from: %empty { $$ = nullptr; } | FROM seltablist { $$ = $2; } ;
    ;
stl_prefix: %empty { $$ = nullptr; } ;
stl_prefix_join: seltablist joinop { $$ = SrcPrefix{$1, $2}; }
               | stl_prefix { $$ = SrcPrefix{$1, JT_INNER}; }
               ;
seltablist: stl_prefix_join nm dbnm as on_using {
    $$ = tavrin3SrcListAppendFromTerm(parse, $1, &$2, &$3, &$4, nullptr, &$5);
  }
  | stl_prefix_join nm dbnm as indexed_by on_using {
    $$ = tavrin3SrcListAppendFromTerm(parse, $1, &$2, &$3, &$4, nullptr, &$6);
    tavrin3SrcListIndexedBy(parse, $$, &$5);
  }
  | stl_prefix_join nm dbnm LP exprlist RP as on_using {
    $$ = tavrin3SrcListAppendFromTerm(parse, $1, &$2, &$3, &$7, nullptr, &$8);
    tavrin3SrcListFuncArgs(parse, $$, $5);
  }
  | stl_prefix_join LP select RP as on_using {
    Token none = noToken();
    $$ = tavrin3SrcListAppendFromTerm(parse, $1, &none, &none, &$5, $3, &$6);
  }
  | stl_prefix_join LP seltablist RP as on_using {
    $$ = tavrin3SrcListAppendNested(parse, $1, $3, &$5, &$6);
  }
  ;
dbnm: %empty { $$ = noToken(); } | DOT nm { $$ = $2; } ;
fullname: nm { $$ = tavrin3SrcListAppend(parse, nullptr, &$1, nullptr); }
        | nm DOT nm { $$ = tavrin3SrcListAppend(parse, nullptr, &$1, &$3); }
        ;
xfullname: nm { $$ = tavrin3SrcListAppend(parse, nullptr, &$1, nullptr); }
         | nm DOT nm { $$ = tavrin3SrcListAppend(parse, nullptr, &$1, &$3); }
         | nm DOT nm AS nm {
             $$ = tavrin3SrcListAppend(parse, nullptr, &$1, &$3);
             tavrin3SrcListSetAlias(parse, $$, &$5);
           }
         | nm AS nm {
             $$ = tavrin3SrcListAppend(parse, nullptr, &$1, nullptr);
             tavrin3SrcListSetAlias(parse, $$, &$3);
           }
         ;
joinop: COMMA { $$ = JT_INNER; }
      | JOIN { $$ = JT_INNER; }
      | JOIN_KW JOIN { $$ = tavrin3JoinType(parse, &$1, nullptr, nullptr); }
      | JOIN_KW join_nm JOIN { $$ = tavrin3JoinType(parse, &$1, &$2, nullptr); }
      | JOIN_KW join_nm join_nm JOIN { $$ = tavrin3JoinType(parse, &$1, &$2, &$3); }
      ;
join_nm: nm ;
on_using: ON expr { $$ = OnOrUsing{$2, nullptr}; }
        | USING LP idlist RP { $$ = OnOrUsing{nullptr, $3}; }
        | %empty { $$ = OnOrUsing{nullptr, nullptr}; }
        ;
indexed_opt: %empty { $$ = noToken(); } | indexed_by { $$ = $1; } ;
/* NOT INDEXED is the token {null, 1}; INDEXED BY x the name. */
indexed_by: INDEXED BY nm { $$ = $3; } | NOT INDEXED { $$ = Token{nullptr, 1}; } ;

orderby_opt: %empty { $$ = nullptr; } | ORDER BY sortlist { $$ = $3; } ;
sortlist: sortlist COMMA expr sortorder nulls_opt {
    $$ = tavrin3ExprListAppend(parse, $1, $3);
    tavrin3ExprListSetSortOrder($$, $4, $5);
  }
  | expr sortorder nulls_opt {
    $$ = tavrin3ExprListAppend(parse, nullptr, $1);
    tavrin3ExprListSetSortOrder($$, $2, $3);
  }
  ;
sortorder: ASC { $$ = SORT_ORDER_ASC; }
         | DESC { $$ = SORT_ORDER_DESC; }
         | %empty { $$ = SORT_ORDER_UNDEFINED; }
         ;
nulls_opt: NULLS FIRST { $$ = SORT_ORDER_ASC; }
         | NULLS LAST { $$ = SORT_ORDER_DESC; }
         | %empty { $$ = SORT_ORDER_UNDEFINED; }
         ;
groupby_opt: %empty { $$ = nullptr; } | GROUP BY nexprlist { $$ = $3; } ;
having_opt: %empty { $$ = nullptr; } | HAVING expr { $$ = $2; } ;
/* LIMIT x, y: the first number is the offset. */
limit_opt: %empty { $$ = nullptr; }
         | LIMIT expr { $$ = tavrin3PExpr(parse, TK_LIMIT, $2, nullptr); }
         | LIMIT expr OFFSET expr { $$ = tavrin3PExpr(parse, TK_LIMIT, $2, $4); }
         | LIMIT expr COMMA expr { $$ = tavrin3PExpr(parse, TK_LIMIT, $4, $2); }
         ;
where_opt: %empty { $$ = nullptr; } | WHERE expr { $$ = $2; } ;
where_ret: %empty { $$ = nullptr; }
         | WHERE expr { $$ = $2; }
         | RETURNING selcollist { tavrin3AddReturning(parse, $2); $$ = nullptr; }
         | WHERE expr RETURNING selcollist { tavrin3AddReturning(parse, $4); $$ = $2; }
         ;

/* Data changes. */
cmd: with DELETE FROM xfullname indexed_opt where_ret {
    tavrin3SrcListIndexedBy(parse, $4, &$5);
    tavrin3DeleteFrom(parse, $4, $6, nullptr, nullptr);
  }
  | with UPDATE orconf xfullname indexed_opt SET setlist from where_ret {
    tavrin3SrcListIndexedBy(parse, $4, &$5);
    tavrin3Update(parse, $4, $7, $9, $3, nullptr, nullptr, nullptr, $8);
  }
  | with insert_cmd INTO xfullname idlist_opt select upsert {
    tavrin3Insert(parse, $4, $6, $5, $2, $7);
  }
  | with insert_cmd INTO xfullname idlist_opt DEFAULT VALUES returning {
    tavrin3Insert(parse, $4, nullptr, $5, $2, nullptr);
  }
  ;
with: %empty
    | WITH wqlist { tavrin3WithPush(parse, $2, 1); }
    | WITH RECURSIVE wqlist { tavrin3WithPush(parse, $3, 1); }
    ;
setlist: setlist COMMA nm EQ expr {
    $$ = tavrin3ExprListAppend(parse, $1, $5);
    tavrin3ExprListSetName(parse, $$, &$3, 1);
  }
  | setlist COMMA LP idlist RP EQ expr { $$ = tavrin3ExprListAppendVector(parse, $1, $4, $7); }
  | nm EQ expr {
    $$ = tavrin3ExprListAppend(parse, nullptr, $3);
    tavrin3ExprListSetName(parse, $$, &$1, 1);
  }
  | LP idlist RP EQ expr { $$ = tavrin3ExprListAppendVector(parse, nullptr, $2, $5); }
  ;
insert_cmd: INSERT orconf { $$ = $2; } | REPLACE { $$ = OE_Replace; } ;
idlist_opt: %empty { $$ = nullptr; } | LP idlist RP { $$ = $2; } ;
idlist: idlist COMMA nm { $$ = tavrin3IdListAppend(parse, $1, &$3); }
      | nm { $$ = tavrin3IdListAppend(parse, nullptr, &$1); }
      ;
upsert: %empty { $$ = nullptr; }
      | RETURNING selcollist { tavrin3AddReturning(parse, $2); $$ = nullptr; }
      | ON CONFLICT LP sortlist RP where_opt DO UPDATE SET setlist where_opt upsert {
          $$ = tavrin3UpsertNew(dbOf(parse), $4, $6, $10, $11, $12);
        }
      | ON CONFLICT LP sortlist RP where_opt DO NOTHING upsert {
          $$ = tavrin3UpsertNew(dbOf(parse), $4, $6, nullptr, nullptr, $9);
        }
      | ON CONFLICT DO NOTHING returning {
          $$ = tavrin3UpsertNew(dbOf(parse), nullptr, nullptr, nullptr, nullptr, nullptr);
        }
      | ON CONFLICT DO UPDATE SET setlist where_opt returning {
          $$ = tavrin3UpsertNew(dbOf(parse), nullptr, nullptr, $6, $7, nullptr);
        }
      ;
returning: RETURNING selcollist { tavrin3AddReturning(parse, $2); } | %empty ;

/* Expressions. */
expr: term { $$ = $1; }
    | LP expr RP { $$ = $2; }
    | idj { $$ = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$1, 1); }
    | JOIN_KW { $$ = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$1, 1); }
    | nm DOT nm {
        Expr* left = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$1, 1);
        Expr* right = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$3, 1);
        $$ = tavrin3PExpr(parse, TK_DOT, left, right);
      }
    | nm DOT nm DOT nm {
        Expr* a = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$1, 1);
        Expr* b = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$3, 1);
        Expr* c = tavrin3ExprAlloc(dbOf(parse), TK_ID, &$5, 1);
        $$ = tavrin3PExpr(parse, TK_DOT, a, tavrin3PExpr(parse, TK_DOT, b, c));
      }
    | VARIABLE {
        $$ = tavrin3ExprVariable(parse, &$1);
        // A numbered parameter is known by its text too ("?5"), like a named one.
        if ($$ && $$->op == TK_VARIABLE && $1.z[0] == '?' && $1.n > 1 &&
            !tavrin3ParseRecordNumberedParam(parse, $$->column, $1.z, $1.n)) {
          tavrin3ExprDelete(dbOf(parse), $$);
          $$ = nullptr;
        }
      }
    | expr COLLATE ids { $$ = tavrin3ExprAddCollateToken(parse, $1, &$3, 1); }
    | CAST LP expr AS typetoken RP {
        $$ = tavrin3ExprAlloc(dbOf(parse), TK_CAST, &$5, 1);
        if ($$) {
          $$->affinity = tavrin3AffinityType($$->value.token);
          tavrin3ExprAttachSubtrees(parse, $$, $3, nullptr);
        } else {
          tavrin3ExprDelete(dbOf(parse), $3);
        }
      }
    | idj LP distinct exprlist RP {
        $$ = tavrin3ExprFunction(parse, $4, &$1, $3 == (int)SF_Distinct);
      }
    | idj LP STAR RP { $$ = tavrin3ExprFunction(parse, nullptr, &$1, 0); }
    | idj LP distinct exprlist RP filter_over {
        $$ = tavrin3ExprFunction(parse, $4, &$1, $3 == (int)SF_Distinct);
        tavrin3WindowAttach(parse, $$, $6);
      }
    | idj LP STAR RP filter_over {
        $$ = tavrin3ExprFunction(parse, nullptr, &$1, 0);
        tavrin3WindowAttach(parse, $$, $5);
      }
    | LP nexprlist COMMA expr RP {
        ExprList* list = tavrin3ExprListAppend(parse, $2, $4);
        $$ = tavrin3PExpr(parse, TK_VECTOR, nullptr, nullptr);
        if ($$) {
          $$->listOrSelect.list = list;
          if (list) tavrin3ExprSetHeightAndFlags(parse, $$);
        } else {
          tavrin3ExprListDelete(dbOf(parse), list);
        }
      }
    | expr between_op expr BETWEEN_AND expr %prec BETWEEN {
        ExprList* bounds = tavrin3ExprListAppend(parse, nullptr, $3);
        bounds = tavrin3ExprListAppend(parse, bounds, $5);
        $$ = tavrin3PExpr(parse, TK_BETWEEN, $1, nullptr);
        if ($$) {
          $$->listOrSelect.list = bounds;
          tavrin3ExprSetHeightAndFlags(parse, $$);
        } else {
          tavrin3ExprListDelete(dbOf(parse), bounds);
        }
        if ($2) $$ = tavrin3PExpr(parse, TK_NOT, $$, nullptr);
      }
    | expr AND expr { $$ = tavrin3ExprAnd(parse, $1, $3); }
    | expr OR expr { $$ = tavrin3PExpr(parse, TK_OR, $1, $3); }
    | expr LT expr { $$ = tavrin3PExpr(parse, TK_LT, $1, $3); }
    | expr GT expr { $$ = tavrin3PExpr(parse, TK_GT, $1, $3); }
    | expr GE expr { $$ = tavrin3PExpr(parse, TK_GE, $1, $3); }
    | expr LE expr { $$ = tavrin3PExpr(parse, TK_LE, $1, $3); }
    | expr EQ expr { $$ = tavrin3PExpr(parse, TK_EQ, $1, $3); }
    | expr NE expr { $$ = tavrin3PExpr(parse, TK_NE, $1, $3); }
    | expr BITAND expr { $$ = tavrin3PExpr(parse, TK_BITAND, $1, $3); }
    | expr BITOR expr { $$ = tavrin3PExpr(parse, TK_BITOR, $1, $3); }
    | expr LSHIFT expr { $$ = tavrin3PExpr(parse, TK_LSHIFT, $1, $3); }
    | expr RSHIFT expr { $$ = tavrin3PExpr(parse, TK_RSHIFT, $1, $3); }
    | expr PLUS expr { $$ = tavrin3PExpr(parse, TK_PLUS, $1, $3); }
    | expr MINUS expr { $$ = tavrin3PExpr(parse, TK_MINUS, $1, $3); }
    | expr STAR expr { $$ = tavrin3PExpr(parse, TK_STAR, $1, $3); }
    | expr SLASH expr { $$ = tavrin3PExpr(parse, TK_SLASH, $1, $3); }
    | expr REM expr { $$ = tavrin3PExpr(parse, TK_REM, $1, $3); }
    | expr CONCAT expr { $$ = tavrin3PExpr(parse, TK_CONCAT, $1, $3); }
    | expr likeop expr %prec LIKE_KW { $$ = tavrin3ExprLike(parse, &$2, $1, $3, nullptr); }
    | expr likeop expr ESCAPE expr %prec LIKE_KW {
        $$ = tavrin3ExprLike(parse, &$2, $1, $3, $5);
      }
    | expr ISNULL { $$ = tavrin3PExpr(parse, TK_ISNULL, $1, nullptr); }
    | expr NOTNULL { $$ = tavrin3PExpr(parse, TK_NOTNULL, $1, nullptr); }
    | expr NOT NULL %prec NOTNULL { $$ = tavrin3PExpr(parse, TK_NOTNULL, $1, nullptr); }
    | expr is_op expr %prec IS { $$ = tavrin3PExpr(parse, (u8)$2, $1, $3); }
    | NOT expr { $$ = tavrin3PExpr(parse, TK_NOT, $2, nullptr); }
    | BITNOT expr { $$ = tavrin3PExpr(parse, TK_BITNOT, $2, nullptr); }
    | PLUS expr %prec BITNOT { $$ = tavrin3PExpr(parse, TK_UPLUS, $2, nullptr); }
    | MINUS expr %prec BITNOT { $$ = tavrin3PExpr(parse, TK_UMINUS, $2, nullptr); }
    | expr PTR expr { $$ = tavrin3ExprArrow(parse, &$2, $1, $3); }
    | expr in_op LP exprlist RP %prec IN { $$ = tavrin3ExprInList(parse, $1, $4, $2); }
    | LP select RP { $$ = tavrin3ExprSubquery(parse, TK_SELECT, $2); }
    | expr in_op LP select RP %prec IN { $$ = tavrin3ExprInSelect(parse, $1, $4, $2); }
    | expr in_op nm dbnm paren_exprlist %prec IN {
        $$ = tavrin3ExprInTable(parse, $1, &$3, &$4, $5, $2);
      }
    | EXISTS LP select RP { $$ = tavrin3ExprSubquery(parse, TK_EXISTS, $3); }
    | CASE case_operand case_exprlist case_else END {
        $$ = tavrin3ExprCase(parse, $2, $3, $4);
      }
    | RAISE LP IGNORE RP { $$ = tavrin3ExprRaise(parse, OE_Ignore, nullptr); }
    | RAISE LP raisetype COMMA nm RP { $$ = tavrin3ExprRaise(parse, $3, &$5); }
    ;
term: NULL { $$ = tavrin3ExprAlloc(dbOf(parse), TK_NULL, &$1, 0); }
    | FLOAT { $$ = tavrin3ExprAlloc(dbOf(parse), TK_FLOAT, &$1, 0); }
    | BLOB { $$ = tavrin3ExprAlloc(dbOf(parse), TK_BLOB, &$1, 0); }
    | STRING { $$ = tavrin3ExprAlloc(dbOf(parse), TK_STRING, &$1, 1); }
    | INTEGER { $$ = tavrin3ExprAlloc(dbOf(parse), TK_INTEGER, &$1, 0); }
    | CTIME_KW { $$ = tavrin3ExprFunction(parse, nullptr, &$1, 0); }
    ;
likeop: LIKE_KW { $$ = $1; }
      | MATCH { $$ = $1; }
      | NOT LIKE_KW { $$ = $2; $$.n |= 0x80000000u; }
      | NOT MATCH { $$ = $2; $$.n |= 0x80000000u; }
      ;
between_op: BETWEEN { $$ = 0; } | NOT BETWEEN { $$ = 1; } ;
/* IS alone reduces at a precedence below NOT, so that a NOT after IS is shifted: "x IS NOT y" is
 * IS NOT, never IS (NOT y). IS NOT DISTINCT FROM is IS; IS DISTINCT FROM is IS NOT. */
is_op: IS %prec OR { $$ = TK_IS; }
     | IS NOT { $$ = TK_ISNOT; }
     | IS NOT DISTINCT FROM { $$ = TK_IS; }
     | IS DISTINCT FROM { $$ = TK_ISNOT; }
     ;
in_op: IN { $$ = 0; } | NOT IN { $$ = 1; } ;
paren_exprlist: %empty { $$ = nullptr; } | LP exprlist RP { $$ = $2; } ;
case_exprlist: case_exprlist WHEN expr THEN expr {
    $$ = tavrin3ExprListAppend(parse, $1, $3);
    $$ = tavrin3ExprListAppend(parse, $$, $5);
  }
  | WHEN expr THEN expr {
    $$ = tavrin3ExprListAppend(parse, nullptr, $2);
    $$ = tavrin3ExprListAppend(parse, $$, $4);
  }
  ;
case_else: ELSE expr { $$ = $2; } | %empty { $$ = nullptr; } ;
case_operand: expr { $$ = $1; } | %empty { $$ = nullptr; } ;
exprlist: nexprlist { $$ = $1; } | %empty { $$ = nullptr; } ;
nexprlist: nexprlist COMMA expr { $$ = tavrin3ExprListAppend(parse, $1, $3); }
         | expr { $$ = tavrin3ExprListAppend(parse, nullptr, $1); }
         ;

/* Indexes. */
cmd: createkw uniqueflag INDEX ifnotexists nm dbnm ON nm LP sortlist RP where_opt {
    SrcList* table = tavrin3SrcListAppend(parse, nullptr, &$8, nullptr);
    tavrin3CreateIndex(parse, &$5, &$6, table, $10, $2, &$1, $12, SORT_ORDER_UNDEFINED, $4,
                       INDEX_KIND_DEFAULT);
  }
  ;
uniqueflag: UNIQUE { $$ = OE_Abort; } | %empty { $$ = OE_None; } ;
/* Column names of a view, a CTE or a foreign key: names with an optional collation and order. */
eidlist_opt: %empty { $$ = nullptr; } | LP eidlist RP { $$ = $2; } ;
eidlist: eidlist COMMA nm collate_opt sortorder {
    $$ = tavrin3ExprListAppendName(parse, $1, &$3, &$4, $5);
  }
  | nm collate_opt sortorder { $$ = tavrin3ExprListAppendName(parse, nullptr, &$1, &$2, $3); }
  ;
collate_opt: %empty { $$ = noToken(); } | COLLATE ids { $$ = $2; } ;

/* VACUUM, PRAGMA, ATTACH, REINDEX, ANALYZE. */
cmd: VACUUM vinto { tavrin3Vacuum(parse, nullptr, $2); }
   | VACUUM nm vinto { tavrin3Vacuum(parse, &$2, $3); }
   ;
vinto: INTO expr { $$ = $2; } | %empty { $$ = nullptr; } ;

cmd: PRAGMA nm dbnm { tavrin3Pragma(parse, &$2, &$3, nullptr, 0); }
   | PRAGMA nm dbnm EQ nmnum { tavrin3Pragma(parse, &$2, &$3, &$5, 0); }
   | PRAGMA nm dbnm LP nmnum RP { tavrin3Pragma(parse, &$2, &$3, &$5, 0); }
   | PRAGMA nm dbnm EQ minus_num { tavrin3Pragma(parse, &$2, &$3, &$5, 1); }
   | PRAGMA nm dbnm LP minus_num RP { tavrin3Pragma(parse, &$2, &$3, &$5, 1); }
   ;
nmnum: plus_num | nm | ON | DELETE | DEFAULT ;

cmd: ATTACH database_kw_opt expr AS expr key_opt { tavrin3Attach(parse, $3, $5, $6); }
   | DETACH database_kw_opt expr { tavrin3Detach(parse, $3); }
   ;
database_kw_opt: DATABASE { $$ = 1; } | %empty { $$ = 0; } ;
key_opt: %empty { $$ = nullptr; } | KEY expr { $$ = $2; } ;

cmd: REINDEX { tavrin3Reindex(parse, nullptr, nullptr); }
   | REINDEX nm dbnm { tavrin3Reindex(parse, &$2, &$3); }
   | ANALYZE { tavrin3Analyze(parse, nullptr, nullptr); }
   | ANALYZE nm dbnm { tavrin3Analyze(parse, &$2, &$3); }
   ;

/* Triggers. */
cmd: createkw trigger_decl BEGIN trigger_cmd_list END {
    Token all = spanTo(parse->triggerName, $5);
    parse->inTrigger = 0;
    tavrin3FinishTrigger(parse, $4, &all);
  }
  ;
trigger_decl: temp TRIGGER ifnotexists nm dbnm trigger_time trigger_event ON fullname
              foreach_clause when_clause {
    parse->triggerName = $4;
    parse->inTrigger = 1;
    tavrin3BeginTrigger(parse, &$4, &$5, $6, $7.op, $7.columns, $9, $11, $1, $3);
  }
  ;
trigger_time: BEFORE { $$ = TK_BEFORE; }
            | AFTER { $$ = TK_AFTER; }
            | INSTEAD OF { $$ = TK_INSTEAD; }
            | %empty { $$ = TK_BEFORE; }
            ;
trigger_event: DELETE { $$ = TriggerEvent{STEP_DELETE, nullptr}; }
             | INSERT { $$ = TriggerEvent{STEP_INSERT, nullptr}; }
             | UPDATE { $$ = TriggerEvent{STEP_UPDATE, nullptr}; }
             | UPDATE OF idlist { $$ = TriggerEvent{STEP_UPDATE, $3}; }
             ;
foreach_clause: %empty | FOR EACH ROW ;
when_clause: %empty { $$ = nullptr; } | WHEN expr { $$ = $2; }
           ;
trigger_cmd_list: trigger_cmd_list trigger_cmd SEMI { $$ = tavrin3TriggerStepChain($1, $2); }
                | trigger_cmd SEMI { $$ = tavrin3TriggerStepChain(nullptr, $1); }
                ;
/* The target of a trigger step is a bare table name. */
trnm: nm { $$ = $1; }
    | nm DOT nm {
        $$ = $3;
        tavrin3ErrorMsg(parse, "qualified table names are not allowed on INSERT, UPDATE, and "
                               "DELETE statements within triggers");
      }
    ;
tridxby: %empty
       | INDEXED BY nm {
           tavrin3ErrorMsg(parse, "the INDEXED BY clause is not allowed on UPDATE or DELETE "
                                  "statements within triggers");
         }
       | NOT INDEXED {
           tavrin3ErrorMsg(parse, "the NOT INDEXED clause is not allowed on UPDATE or DELETE "
                                  "statements within triggers");
         }
       ;
trigger_cmd: UPDATE orconf trnm tridxby SET setlist from where_opt text_mark {
    $$ = tavrin3TriggerUpdateStep(parse, &$3, $7, $6, $8, $2, $1.z, $9);
  }
  | text_mark insert_cmd INTO trnm idlist_opt select upsert text_mark {
    $$ = tavrin3TriggerInsertStep(parse, &$4, $5, $6, $2, $7, $1, $8);
  }
  | DELETE FROM trnm tridxby where_opt text_mark {
    $$ = tavrin3TriggerDeleteStep(parse, &$3, $5, $1.z, $6);
  }
  | text_mark select text_mark { $$ = tavrin3TriggerSelectStep(parse, $2, $1, $3); }
  ;

/* ALTER TABLE. */
cmd: ALTER TABLE fullname RENAME TO nm { tavrin3AlterRenameTable(parse, $3, &$6); }
   | ALTER TABLE add_column_fullname ADD kwcolumn_opt columnname carglist {
       tavrin3AlterFinishAddColumn(parse, &parse->prevToken);
     }
   | ALTER TABLE fullname DROP kwcolumn_opt nm { tavrin3AlterDropColumn(parse, $3, &$6); }
   | ALTER TABLE fullname RENAME kwcolumn_opt nm TO nm {
       tavrin3AlterRenameColumn(parse, $3, &$6, &$8);
     }
   ;
add_column_fullname: fullname { tavrin3AlterBeginAddColumn(parse, $1); } ;
kwcolumn_opt: %empty | COLUMNKW ;

/* Virtual tables: the module arguments are kept as text; inside them every token the grammar
 * cannot use is the wildcard ANY. */
cmd: create_vtab { tavrin3VtabFinishParse(parse, nullptr); }
   | create_vtab LP vtabarglist RP { tavrin3VtabFinishParse(parse, &$4); }
   ;
create_vtab: createkw VIRTUAL TABLE ifnotexists nm dbnm USING nm {
    tavrin3VtabBeginParse(parse, &$5, &$6, &$8, $4);
  }
  ;
vtabarglist: vtabarg | vtabarglist COMMA vtabarg ;
vtabarg: %empty { tavrin3VtabArgInit(parse); } | vtabarg vtabargtoken ;
vtabargtoken: ANY { tavrin3VtabArgExtend(parse, &$1); }
            | lp anylist RP { tavrin3VtabArgExtend(parse, &$3); }
            ;
lp: LP { tavrin3VtabArgExtend(parse, &$1); } ;
anylist: %empty | anylist LP anylist RP | anylist ANY ;

/* Window functions. */
window_clause: WINDOW windowdefn_list { $$ = $2; } ;
windowdefn_list: windowdefn { $$ = $1; }
               | windowdefn_list COMMA windowdefn { $$ = tavrin3WindowChain(parse, $1, $3); }
               ;
windowdefn: nm AS LP window RP {
    $$ = $4;
    if ($$) tavrin3WindowSetName(parse, $$, &$1);
  }
  ;
window: PARTITION BY nexprlist orderby_opt frame_opt {
    $$ = tavrin3WindowAssemble(parse, $5, $3, $4, nullptr);
  }
  | nm PARTITION BY nexprlist orderby_opt frame_opt {
    $$ = tavrin3WindowAssemble(parse, $6, $4, $5, &$1);
  }
  | ORDER BY sortlist frame_opt { $$ = tavrin3WindowAssemble(parse, $4, nullptr, $3, nullptr); }
  | nm ORDER BY sortlist frame_opt { $$ = tavrin3WindowAssemble(parse, $5, nullptr, $4, &$1); }
  | frame_opt { $$ = tavrin3WindowAssemble(parse, $1, nullptr, nullptr, nullptr); }
  | nm frame_opt { $$ = tavrin3WindowAssemble(parse, $2, nullptr, nullptr, &$1); }
  ;
/* Without a frame the window is RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW, marked
 * implicit. */
frame_opt: %empty {
    $$ = tavrin3WindowAlloc(parse, 0, BOUND_UNBOUNDED, nullptr, BOUND_CURRENT, nullptr, -1);
  }
  | frame_unit frame_bound_s frame_exclude_opt {
    $$ = tavrin3WindowAlloc(parse, $1, $2.type, $2.expr, BOUND_CURRENT, nullptr, $3);
  }
  | frame_unit BETWEEN frame_bound_s AND frame_bound_e frame_exclude_opt {
    $$ = tavrin3WindowAlloc(parse, $1, $3.type, $3.expr, $5.type, $5.expr, $6);
  }
  ;
frame_unit: RANGE { $$ = FRAME_RANGE; } | ROWS { $$ = FRAME_ROWS; } | GROUPS { $$ = FRAME_GROUPS; } ;
frame_bound_s: frame_bound { $$ = $1; }
             | UNBOUNDED PRECEDING { $$ = FrameBound{BOUND_UNBOUNDED, nullptr}; }
             ;
frame_bound_e: frame_bound { $$ = $1; }
             | UNBOUNDED FOLLOWING { $$ = FrameBound{BOUND_UNBOUNDED, nullptr}; }
             ;
frame_bound: expr PRECEDING { $$ = FrameBound{BOUND_PRECEDING, $1}; }
           | expr FOLLOWING { $$ = FrameBound{BOUND_FOLLOWING, $1}; }
           | CURRENT ROW { $$ = FrameBound{BOUND_CURRENT, nullptr}; }
           ;
frame_exclude_opt: %empty { $$ = -1; } | EXCLUDE frame_exclude { $$ = $2; } ;
frame_exclude: NO OTHERS { $$ = EXCLUDE_NO_OTHERS; }
             | CURRENT ROW { $$ = EXCLUDE_CURRENT_ROW; }
             | GROUP { $$ = EXCLUDE_GROUP; }
             | TIES { $$ = EXCLUDE_TIES; }
             ;
filter_over: filter_clause over_clause {
    $$ = $2;
    if ($$) $$->filter = $1;
    else tavrin3ExprDelete(dbOf(parse), $1);
  }
  | over_clause { $$ = $1; }
  | filter_clause {
    $$ = tavrin3WindowFilterOnly(parse, $1);
  }
  ;
over_clause: OVER LP window RP { $$ = $3; }
           | OVER nm {
               $$ = tavrin3WindowAlloc(parse, 0, BOUND_UNBOUNDED, nullptr, BOUND_CURRENT, nullptr,
                                       -1);
               if ($$) tavrin3WindowSetName(parse, $$, &$2);
             }
           ;
filter_clause: FILTER LP WHERE expr RP { $$ = $4; } ;

/* WITH. */
wqlist: wqitem { $$ = tavrin3WithAdd(parse, nullptr, $1); }
      | wqlist COMMA wqitem { $$ = tavrin3WithAdd(parse, $1, $3); }
      ;
wqitem: nm eidlist_opt materialized LP select RP {
    $$ = tavrin3CteNew(parse, &$1, $2, $5, (u8)$3);
  }
  ;
materialized: AS { $$ = CTE_MatAny; }
            | AS MATERIALIZED { $$ = CTE_MatYes; }
            | AS NOT MATERIALIZED { $$ = CTE_MatNo; }
            ;

%%

// ---- the engine the token loop drives (sql/parser_driver.h)

#include <new>

#include "sql/parser_driver.h"
#include "sql/tokenize.h"

// Every terminal is declared under its fixed code.
static_assert(PTK_SEMI == TK_SEMI);
static_assert(PTK_EXPLAIN == TK_EXPLAIN);
static_assert(PTK_QUERY == TK_QUERY);
static_assert(PTK_PLAN == TK_PLAN);
static_assert(PTK_BEGIN == TK_BEGIN);
static_assert(PTK_TRANSACTION == TK_TRANSACTION);
static_assert(PTK_DEFERRED == TK_DEFERRED);
static_assert(PTK_IMMEDIATE == TK_IMMEDIATE);
static_assert(PTK_EXCLUSIVE == TK_EXCLUSIVE);
static_assert(PTK_COMMIT == TK_COMMIT);
static_assert(PTK_END == TK_END);
static_assert(PTK_ROLLBACK == TK_ROLLBACK);
static_assert(PTK_SAVEPOINT == TK_SAVEPOINT);
static_assert(PTK_RELEASE == TK_RELEASE);
static_assert(PTK_TO == TK_TO);
static_assert(PTK_TABLE == TK_TABLE);
static_assert(PTK_CREATE == TK_CREATE);
static_assert(PTK_IF == TK_IF);
static_assert(PTK_NOT == TK_NOT);
static_assert(PTK_EXISTS == TK_EXISTS);
static_assert(PTK_TEMP == TK_TEMP);
static_assert(PTK_LP == TK_LP);
static_assert(PTK_RP == TK_RP);
static_assert(PTK_AS == TK_AS);
static_assert(PTK_COMMA == TK_COMMA);
static_assert(PTK_WITHOUT == TK_WITHOUT);
static_assert(PTK_ABORT == TK_ABORT);
static_assert(PTK_ACTION == TK_ACTION);
static_assert(PTK_AFTER == TK_AFTER);
static_assert(PTK_ANALYZE == TK_ANALYZE);
static_assert(PTK_ASC == TK_ASC);
static_assert(PTK_ATTACH == TK_ATTACH);
static_assert(PTK_BEFORE == TK_BEFORE);
static_assert(PTK_BY == TK_BY);
static_assert(PTK_CASCADE == TK_CASCADE);
static_assert(PTK_CAST == TK_CAST);
static_assert(PTK_CONFLICT == TK_CONFLICT);
static_assert(PTK_DATABASE == TK_DATABASE);
static_assert(PTK_DESC == TK_DESC);
static_assert(PTK_DETACH == TK_DETACH);
static_assert(PTK_EACH == TK_EACH);
static_assert(PTK_FAIL == TK_FAIL);
static_assert(PTK_OR == TK_OR);
static_assert(PTK_AND == TK_AND);
static_assert(PTK_IS == TK_IS);
static_assert(PTK_MATCH == TK_MATCH);
static_assert(PTK_LIKE_KW == TK_LIKE_KW);
static_assert(PTK_BETWEEN == TK_BETWEEN);
static_assert(PTK_IN == TK_IN);
static_assert(PTK_ISNULL == TK_ISNULL);
static_assert(PTK_NOTNULL == TK_NOTNULL);
static_assert(PTK_NE == TK_NE);
static_assert(PTK_EQ == TK_EQ);
static_assert(PTK_GT == TK_GT);
static_assert(PTK_LE == TK_LE);
static_assert(PTK_LT == TK_LT);
static_assert(PTK_GE == TK_GE);
static_assert(PTK_ESCAPE == TK_ESCAPE);
static_assert(PTK_ID == TK_ID);
static_assert(PTK_COLUMNKW == TK_COLUMNKW);
static_assert(PTK_DO == TK_DO);
static_assert(PTK_FOR == TK_FOR);
static_assert(PTK_IGNORE == TK_IGNORE);
static_assert(PTK_INITIALLY == TK_INITIALLY);
static_assert(PTK_INSTEAD == TK_INSTEAD);
static_assert(PTK_NO == TK_NO);
static_assert(PTK_KEY == TK_KEY);
static_assert(PTK_OF == TK_OF);
static_assert(PTK_OFFSET == TK_OFFSET);
static_assert(PTK_PRAGMA == TK_PRAGMA);
static_assert(PTK_RAISE == TK_RAISE);
static_assert(PTK_RECURSIVE == TK_RECURSIVE);
static_assert(PTK_REPLACE == TK_REPLACE);
static_assert(PTK_RESTRICT == TK_RESTRICT);
static_assert(PTK_ROW == TK_ROW);
static_assert(PTK_ROWS == TK_ROWS);
static_assert(PTK_TRIGGER == TK_TRIGGER);
static_assert(PTK_VACUUM == TK_VACUUM);
static_assert(PTK_VIEW == TK_VIEW);
static_assert(PTK_VIRTUAL == TK_VIRTUAL);
static_assert(PTK_WITH == TK_WITH);
static_assert(PTK_NULLS == TK_NULLS);
static_assert(PTK_FIRST == TK_FIRST);
static_assert(PTK_LAST == TK_LAST);
static_assert(PTK_CURRENT == TK_CURRENT);
static_assert(PTK_FOLLOWING == TK_FOLLOWING);
static_assert(PTK_PARTITION == TK_PARTITION);
static_assert(PTK_PRECEDING == TK_PRECEDING);
static_assert(PTK_RANGE == TK_RANGE);
static_assert(PTK_UNBOUNDED == TK_UNBOUNDED);
static_assert(PTK_EXCLUDE == TK_EXCLUDE);
static_assert(PTK_GROUPS == TK_GROUPS);
static_assert(PTK_OTHERS == TK_OTHERS);
static_assert(PTK_TIES == TK_TIES);
static_assert(PTK_GENERATED == TK_GENERATED);
static_assert(PTK_ALWAYS == TK_ALWAYS);
static_assert(PTK_MATERIALIZED == TK_MATERIALIZED);
static_assert(PTK_REINDEX == TK_REINDEX);
static_assert(PTK_RENAME == TK_RENAME);
static_assert(PTK_CTIME_KW == TK_CTIME_KW);
static_assert(PTK_ANY == TK_ANY);
static_assert(PTK_BITAND == TK_BITAND);
static_assert(PTK_BITOR == TK_BITOR);
static_assert(PTK_LSHIFT == TK_LSHIFT);
static_assert(PTK_RSHIFT == TK_RSHIFT);
static_assert(PTK_PLUS == TK_PLUS);
static_assert(PTK_MINUS == TK_MINUS);
static_assert(PTK_STAR == TK_STAR);
static_assert(PTK_SLASH == TK_SLASH);
static_assert(PTK_REM == TK_REM);
static_assert(PTK_CONCAT == TK_CONCAT);
static_assert(PTK_PTR == TK_PTR);
static_assert(PTK_COLLATE == TK_COLLATE);
static_assert(PTK_BITNOT == TK_BITNOT);
static_assert(PTK_ON == TK_ON);
static_assert(PTK_INDEXED == TK_INDEXED);
static_assert(PTK_STRING == TK_STRING);
static_assert(PTK_JOIN_KW == TK_JOIN_KW);
static_assert(PTK_CONSTRAINT == TK_CONSTRAINT);
static_assert(PTK_DEFAULT == TK_DEFAULT);
static_assert(PTK_NULL == TK_NULL);
static_assert(PTK_PRIMARY == TK_PRIMARY);
static_assert(PTK_UNIQUE == TK_UNIQUE);
static_assert(PTK_CHECK == TK_CHECK);
static_assert(PTK_REFERENCES == TK_REFERENCES);
static_assert(PTK_AUTOINCR == TK_AUTOINCR);
static_assert(PTK_INSERT == TK_INSERT);
static_assert(PTK_DELETE == TK_DELETE);
static_assert(PTK_UPDATE == TK_UPDATE);
static_assert(PTK_SET == TK_SET);
static_assert(PTK_DEFERRABLE == TK_DEFERRABLE);
static_assert(PTK_FOREIGN == TK_FOREIGN);
static_assert(PTK_DROP == TK_DROP);
static_assert(PTK_UNION == TK_UNION);
static_assert(PTK_ALL == TK_ALL);
static_assert(PTK_EXCEPT == TK_EXCEPT);
static_assert(PTK_INTERSECT == TK_INTERSECT);
static_assert(PTK_SELECT == TK_SELECT);
static_assert(PTK_VALUES == TK_VALUES);
static_assert(PTK_DISTINCT == TK_DISTINCT);
static_assert(PTK_DOT == TK_DOT);
static_assert(PTK_FROM == TK_FROM);
static_assert(PTK_JOIN == TK_JOIN);
static_assert(PTK_USING == TK_USING);
static_assert(PTK_ORDER == TK_ORDER);
static_assert(PTK_GROUP == TK_GROUP);
static_assert(PTK_HAVING == TK_HAVING);
static_assert(PTK_LIMIT == TK_LIMIT);
static_assert(PTK_WHERE == TK_WHERE);
static_assert(PTK_RETURNING == TK_RETURNING);
static_assert(PTK_INTO == TK_INTO);
static_assert(PTK_NOTHING == TK_NOTHING);
static_assert(PTK_FLOAT == TK_FLOAT);
static_assert(PTK_BLOB == TK_BLOB);
static_assert(PTK_INTEGER == TK_INTEGER);
static_assert(PTK_VARIABLE == TK_VARIABLE);
static_assert(PTK_CASE == TK_CASE);
static_assert(PTK_WHEN == TK_WHEN);
static_assert(PTK_THEN == TK_THEN);
static_assert(PTK_ELSE == TK_ELSE);
static_assert(PTK_INDEX == TK_INDEX);
static_assert(PTK_ALTER == TK_ALTER);
static_assert(PTK_ADD == TK_ADD);
static_assert(PTK_WINDOW == TK_WINDOW);
static_assert(PTK_OVER == TK_OVER);
static_assert(PTK_FILTER == TK_FILTER);
static_assert(PTK_BETWEEN_AND >= TK_COUNT, "BETWEEN_AND must not collide with a real token");

struct ParserEngine {
  yypstate state;
  Parse* parse;
};
static_assert(sizeof(ParserEngine) <= kParserEngineBytes, "parser state does not fit");
static_assert(alignof(ParserEngine) <= kParserEngineAlign, "parser state is over-aligned");

namespace {

// The action of the tables for (state, terminal code): > 0 shift to that state, < 0 reduce by
// rule -n, 0 error. This reads the same tables, in the same way, as the generated tvsqlpush_parse.
int tableAction(int state, int code) {
  int n = yypact[state];
  if (!yypact_value_is_default(n)) {
    int symbol = YYTRANSLATE(code);
    n += symbol;
    if (0 <= n && n <= YYLAST && yycheck[n] == symbol) {
      n = yytable[n];
      if (n > 0) return n;
      if (yytable_value_is_error(n)) return 0;
      return n;
    }
  }
  // Only the accepting state has a default reduction (lr.default-reduction accepting), so a
  // missing entry is an error everywhere else.
  return yydefact[state] ? -yydefact[state] : 0;
}

// The state that would shift `code` if it were pushed now, after the reductions it causes; -1
// when the push would end in an error, kMaybeShift when the replay ran out of room (the real push
// then reports the overflow). The action table alone cannot tell: LALR merges the lookaheads of
// states with the same items, so a state may list a reduction for a token that the state reached
// afterwards refuses ("FROM t key": KEY may follow a name somewhere, never here). The reductions
// are replayed on the real stack below `bottom` and a small overlay of the states they push,
// without copying the stack.
constexpr int kMaybeShift = -2;
int shiftingState(const yypstate* ps, int code) {
  int state = *ps->yyssp;
  int action = tableAction(state, code);
  if (action >= 0) return action > 0 ? state : -1;
  const yy_state_t* stack = ps->yyss;
  int bottom = (int)(ps->yyssp - ps->yyss);  // stack[0..bottom] are still in place
  yy_state_t overlay[YYINITDEPTH + 1];
  int pushed = 0;
  for (;;) {
    int rule = -action;
    int pop = yyr2[rule];
    int fromOverlay = pop < pushed ? pop : pushed;
    pushed -= fromOverlay;
    bottom -= pop - fromOverlay;
    if (bottom < 0) return -1;
    int under = pushed ? overlay[pushed - 1] : stack[bottom];
    int lhs = yyr1[rule] - YYNTOKENS;
    int i = yypgoto[lhs] + under;
    int next = (0 <= i && i <= YYLAST && yycheck[i] == under) ? yytable[i] : yydefgoto[lhs];
    if (next == YYFINAL) return -1;
    if (pushed == YYINITDEPTH || bottom + 1 + pushed >= YYMAXDEPTH) return kMaybeShift;
    overlay[pushed++] = (yy_state_t)next;
    action = tableAction(next, code);
    if (action >= 0) return action > 0 ? next : -1;
  }
}

bool wouldShift(const yypstate* ps, int code) { return shiftingState(ps, code) != -1; }

// "x BETWEEN a AND b": whether this AND closes the low bound of a BETWEEN. It does when the state
// that shifts the AND, after the reductions the AND itself causes, is the one right after
// "x BETWEEN a". Following the AND's own reductions keeps the precedence: in
// "x BETWEEN a OR b AND c" the AND binds b and c inside the OR, as it would anywhere else.
bool closesBetween(const yypstate* ps) {
  int state = shiftingState(ps, TK_AND);
  return state >= 0 && tableAction(state, PTK_BETWEEN_AND) > 0;
}

}  // namespace

void tavrin3ParserStackOverflow(Parse* parse) { tavrin3ErrorMsg(parse, "parser stack overflow"); }

static void tvsqlerror(Parse* parse, const char* message) {
  (void)message;  // Bison's only message here is "syntax error"; ours names the token
  if (parse->lookahead.n == 0) {
    tavrin3ErrorMsg(parse, "incomplete input");
  } else {
    tavrin3ErrorMsg(parse, "near \"%T\": syntax error", &parse->lookahead);
  }
}

ParserEngine* tavrin3ParserInit(void* memory, Parse* parse) {
  auto* engine = new (memory) ParserEngine;
  engine->parse = parse;
  yypstate* ps = &engine->state;
  ps->yystacksize = YYINITDEPTH;
  ps->yyss = ps->yyssa;
  ps->yyvs = ps->yyvsa;
  yypstate_clear(ps);
  return engine;
}

void tavrin3ParserPush(ParserEngine* engine, int code, Token token) {
  Parse* parse = engine->parse;
  parse->prevToken = parse->lookahead;
  parse->lookahead = token;
  // "x BETWEEN a AND b": the AND that closes the low bound of a BETWEEN is that rule's own
  // terminal, so the grammar never has to choose between "a AND b" and the BETWEEN (the BETWEEN
  // wins, which makes "0 BETWEEN 0 AND 5 AND 0" the AND of a BETWEEN and 0).
  if (code == TK_AND && closesBetween(&engine->state)) code = PTK_BETWEEN_AND;
  TVSQLSTYPE value;
  value.tok = token;
  (void)tvsqlpush_parse(&engine->state, code, &value, parse);
}

bool tavrin3ParserHasAction(const ParserEngine* engine, int code) {
  const yypstate* ps = &engine->state;
  int action = tableAction(*ps->yyssp, code);
  if (action > 0) return true;
  if (action == 0) return false;
  // A reduction comes first. Replaying it costs about as much as the push itself, so it is done
  // only where the answer decides between a keyword and a name.
  if (code != TK_ID && !tavrin3TokenFallsBack(code)) return true;
  return wouldShift(ps, code);
}

void tavrin3ParserFinalize(ParserEngine* engine) {
  yypstate* ps = &engine->state;
  if (ps->yynew == 0) {
    while (ps->yyssp != ps->yyss) {
      yydestruct("Cleanup: popping", YY_ACCESSING_SYMBOL(*ps->yyssp), ps->yyvsp, engine->parse);
      ps->yyssp--;
      ps->yyvsp--;
    }
  }
  yypstate_clear(ps);
  ps->yynew = 2;
}
