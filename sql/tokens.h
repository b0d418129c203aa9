// Token codes of the SQL front end. The numbers are fixed: the parser declares every terminal
// under these codes, expression nodes use them as their `op`, and every two-operand operator
// shares its number with the bytecode opcode that computes it, so code generation can emit the
// token code as the opcode. Never renumber. The grammar's own terminal names must differ from
// these (its generated enum and these constants meet in one translation unit); a compile-time
// check there ties each terminal to its constant here.
#pragma once

// End of input: fed to the parser once after the last statement.
inline constexpr int TK_END_OF_INPUT = 0;

inline constexpr int TK_SEMI = 1;
inline constexpr int TK_EXPLAIN = 2;
inline constexpr int TK_QUERY = 3;
inline constexpr int TK_PLAN = 4;
inline constexpr int TK_BEGIN = 5;
inline constexpr int TK_TRANSACTION = 6;
inline constexpr int TK_DEFERRED = 7;
inline constexpr int TK_IMMEDIATE = 8;
inline constexpr int TK_EXCLUSIVE = 9;
inline constexpr int TK_COMMIT = 10;
inline constexpr int TK_END = 11;
inline constexpr int TK_ROLLBACK = 12;
inline constexpr int TK_SAVEPOINT = 13;
inline constexpr int TK_RELEASE = 14;
inline constexpr int TK_TO = 15;
inline constexpr int TK_TABLE = 16;
inline constexpr int TK_CREATE = 17;
inline constexpr int TK_IF = 18;
inline constexpr int TK_NOT = 19;
inline constexpr int TK_EXISTS = 20;
inline constexpr int TK_TEMP = 21;  // TEMP and TEMPORARY
inline constexpr int TK_LP = 22;
inline constexpr int TK_RP = 23;
inline constexpr int TK_AS = 24;
inline constexpr int TK_COMMA = 25;
inline constexpr int TK_WITHOUT = 26;
inline constexpr int TK_ABORT = 27;
inline constexpr int TK_ACTION = 28;
inline constexpr int TK_AFTER = 29;
inline constexpr int TK_ANALYZE = 30;
inline constexpr int TK_ASC = 31;
inline constexpr int TK_ATTACH = 32;
inline constexpr int TK_BEFORE = 33;
inline constexpr int TK_BY = 34;
inline constexpr int TK_CASCADE = 35;
inline constexpr int TK_CAST = 36;
inline constexpr int TK_CONFLICT = 37;
inline constexpr int TK_DATABASE = 38;
inline constexpr int TK_DESC = 39;
inline constexpr int TK_DETACH = 40;
inline constexpr int TK_EACH = 41;
inline constexpr int TK_FAIL = 42;
inline constexpr int TK_OR = 43;
inline constexpr int TK_AND = 44;
inline constexpr int TK_IS = 45;
inline constexpr int TK_MATCH = 46;
inline constexpr int TK_LIKE_KW = 47;  // LIKE, GLOB and REGEXP
inline constexpr int TK_BETWEEN = 48;
inline constexpr int TK_IN = 49;
inline constexpr int TK_ISNULL = 50;
inline constexpr int TK_NOTNULL = 51;
inline constexpr int TK_NE = 52;  // != and <>
inline constexpr int TK_EQ = 53;  // = and ==
inline constexpr int TK_GT = 54;
inline constexpr int TK_LE = 55;
inline constexpr int TK_LT = 56;
inline constexpr int TK_GE = 57;
inline constexpr int TK_ESCAPE = 58;
inline constexpr int TK_ID = 59;  // bare words that are not keywords, and quoted identifiers
inline constexpr int TK_COLUMNKW = 60;
inline constexpr int TK_DO = 61;
inline constexpr int TK_FOR = 62;
inline constexpr int TK_IGNORE = 63;
inline constexpr int TK_INITIALLY = 64;
inline constexpr int TK_INSTEAD = 65;
inline constexpr int TK_NO = 66;
inline constexpr int TK_KEY = 67;
inline constexpr int TK_OF = 68;
inline constexpr int TK_OFFSET = 69;
inline constexpr int TK_PRAGMA = 70;
inline constexpr int TK_RAISE = 71;
inline constexpr int TK_RECURSIVE = 72;
inline constexpr int TK_REPLACE = 73;
inline constexpr int TK_RESTRICT = 74;
inline constexpr int TK_ROW = 75;
inline constexpr int TK_ROWS = 76;
inline constexpr int TK_TRIGGER = 77;
inline constexpr int TK_VACUUM = 78;
inline constexpr int TK_VIEW = 79;
inline constexpr int TK_VIRTUAL = 80;
inline constexpr int TK_WITH = 81;
inline constexpr int TK_NULLS = 82;
inline constexpr int TK_FIRST = 83;
inline constexpr int TK_LAST = 84;
inline constexpr int TK_CURRENT = 85;
inline constexpr int TK_FOLLOWING = 86;
inline constexpr int TK_PARTITION = 87;
inline constexpr int TK_PRECEDING = 88;
inline constexpr int TK_RANGE = 89;
inline constexpr int TK_UNBOUNDED = 90;
inline constexpr int TK_EXCLUDE = 91;
inline constexpr int TK_GROUPS = 92;
inline constexpr int TK_OTHERS = 93;
inline constexpr int TK_TIES = 94;
inline constexpr int TK_GENERATED = 95;
inline constexpr int TK_ALWAYS = 96;
inline constexpr int TK_MATERIALIZED = 97;
inline constexpr int TK_REINDEX = 98;
inline constexpr int TK_RENAME = 99;
inline constexpr int TK_CTIME_KW = 100;  // CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP
// Never produced by the tokenizer: the parser's fallback class, and the wildcard that matches
// any token inside the arguments of a virtual-table module.
inline constexpr int TK_ANY = 101;
inline constexpr int TK_BITAND = 102;
inline constexpr int TK_BITOR = 103;
inline constexpr int TK_LSHIFT = 104;
inline constexpr int TK_RSHIFT = 105;
inline constexpr int TK_PLUS = 106;
inline constexpr int TK_MINUS = 107;
inline constexpr int TK_STAR = 108;
inline constexpr int TK_SLASH = 109;
inline constexpr int TK_REM = 110;
inline constexpr int TK_CONCAT = 111;
inline constexpr int TK_PTR = 112;  // -> (length 2) and ->> (length 3)
inline constexpr int TK_COLLATE = 113;
inline constexpr int TK_BITNOT = 114;
inline constexpr int TK_ON = 115;
inline constexpr int TK_INDEXED = 116;
inline constexpr int TK_STRING = 117;
inline constexpr int TK_JOIN_KW = 118;  // CROSS FULL INNER LEFT NATURAL OUTER RIGHT
inline constexpr int TK_CONSTRAINT = 119;
inline constexpr int TK_DEFAULT = 120;
inline constexpr int TK_NULL = 121;
inline constexpr int TK_PRIMARY = 122;
inline constexpr int TK_UNIQUE = 123;
inline constexpr int TK_CHECK = 124;
inline constexpr int TK_REFERENCES = 125;
inline constexpr int TK_AUTOINCR = 126;
inline constexpr int TK_INSERT = 127;
inline constexpr int TK_DELETE = 128;
inline constexpr int TK_UPDATE = 129;
inline constexpr int TK_SET = 130;
inline constexpr int TK_DEFERRABLE = 131;
inline constexpr int TK_FOREIGN = 132;
inline constexpr int TK_DROP = 133;
inline constexpr int TK_UNION = 134;
inline constexpr int TK_ALL = 135;
inline constexpr int TK_EXCEPT = 136;
inline constexpr int TK_INTERSECT = 137;
inline constexpr int TK_SELECT = 138;
inline constexpr int TK_VALUES = 139;
inline constexpr int TK_DISTINCT = 140;
inline constexpr int TK_DOT = 141;
inline constexpr int TK_FROM = 142;
inline constexpr int TK_JOIN = 143;
inline constexpr int TK_USING = 144;
inline constexpr int TK_ORDER = 145;
inline constexpr int TK_GROUP = 146;
inline constexpr int TK_HAVING = 147;
inline constexpr int TK_LIMIT = 148;
inline constexpr int TK_WHERE = 149;
inline constexpr int TK_RETURNING = 150;
inline constexpr int TK_INTO = 151;
inline constexpr int TK_NOTHING = 152;
inline constexpr int TK_FLOAT = 153;
inline constexpr int TK_BLOB = 154;
inline constexpr int TK_INTEGER = 155;
inline constexpr int TK_VARIABLE = 156;
inline constexpr int TK_CASE = 157;
inline constexpr int TK_WHEN = 158;
inline constexpr int TK_THEN = 159;
inline constexpr int TK_ELSE = 160;
inline constexpr int TK_INDEX = 161;
inline constexpr int TK_ALTER = 162;
inline constexpr int TK_ADD = 163;
inline constexpr int TK_WINDOW = 164;
inline constexpr int TK_OVER = 165;
inline constexpr int TK_FILTER = 166;

// Expression node kinds that no token produces (an `Expr`'s `op`); numbered after the last
// keyword so that they never collide with a terminal.
inline constexpr int TK_COLUMN = 167;        // column reference, resolved
inline constexpr int TK_AGG_FUNCTION = 168;  // aggregate function call, resolved
inline constexpr int TK_AGG_COLUMN = 169;    // column read from an aggregate's accumulator
inline constexpr int TK_TRUEFALSE = 170;     // TRUE or FALSE literal
inline constexpr int TK_ISNOT = 171;         // IS NOT, IS DISTINCT FROM
inline constexpr int TK_FUNCTION = 172;      // function call
inline constexpr int TK_UMINUS = 173;
inline constexpr int TK_UPLUS = 174;
inline constexpr int TK_TRUTH = 175;          // IS TRUE / IS FALSE and their NOT forms
inline constexpr int TK_REGISTER = 176;       // register reference (nested parsing only)
inline constexpr int TK_VECTOR = 177;         // row value
inline constexpr int TK_SELECT_COLUMN = 178;  // one element of a row-value subquery
inline constexpr int TK_IF_NULL_ROW = 179;    // right-table column evaluated after an outer join
inline constexpr int TK_ASTERISK = 180;       // * in a result list or in name.*
inline constexpr int TK_SPAN = 181;           // expression carrying its source text
inline constexpr int TK_ERROR = 182;          // node whose subquery failed to compile

// Produced by the tokenizer, never fed to the parser.
inline constexpr int TK_SPACE = 183;    // white space, comments, a byte-order mark
inline constexpr int TK_ILLEGAL = 184;  // anything unrecognised; length 0 at the end of the text

// Number of terminal codes the parser knows (0 .. TK_ILLEGAL).
inline constexpr int TK_COUNT = 185;
