#!/usr/bin/env bash
# The shell as a person uses it from a pipe: output modes, error reports and -bail, .dump
# reloaded by .read into an identical database, .import of CSV, SQL arguments, dot-command
# errors. Usage: shell_test.sh TAVRIN
set -u
shell=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check NAME EXPECTED-FILE ACTUAL-FILE
  if ! diff -u "$2" "$3" >"$work/diff"; then
    echo "FAIL $1"; cat "$work/diff"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
expect_status() {  # expect_status NAME WANT GOT
  if [ "$2" != "$3" ]; then echo "FAIL $1: exit status $3, expected $2"; failures=$((failures + 1)); fi
}

# Output modes and their settings.
"$shell" -batch "$work/modes.db" <"$here/modes.sql" >"$work/modes.actual" 2>&1
check "output modes" "$here/modes.out" "$work/modes.actual"

# Errors name the line where the failing statement starts; without -bail the script goes on,
# with it the shell stops at once; either way the status is non-zero.
printf 'SELECT 1;\nSELECT * FROM nosuch;\n\nSELECT\n  2;\nSELECT x\n  FROM nosuch2;\n.frobnicate\n.mode nonsense\nSELECT 3;\n' >"$work/err.sql"
"$shell" -batch "$work/err.db" <"$work/err.sql" >"$work/err.out" 2>"$work/err.err"; status=$?
printf '1\n2\n3\n' >"$work/err.want"
check "script output goes on after errors" "$work/err.want" "$work/err.out"
cat >"$work/err.errwant" <<'X'
Error: near line 2: no such table: nosuch
Error: near line 6: no such table: nosuch2
Error: near line 8: unknown command or invalid arguments: "frobnicate". Enter ".help" for help
Error: near line 9: invalid arguments. Usage: .mode MODE ?TABLE?
X
check "error lines" "$work/err.errwant" "$work/err.err"
expect_status "errors without -bail" 1 $status
"$shell" -bail -batch "$work/err.db" <"$work/err.sql" >"$work/bail.out" 2>"$work/bail.err"; status=$?
printf '1\n' >"$work/bail.want"
check "-bail stops at the first error" "$work/bail.want" "$work/bail.out"
expect_status "-bail" 1 $status

# .dump of every storage class, reloaded with .read, dumps the same again and holds the same
# values (reals to the last bit, blobs, text with quotes and newlines, integer extremes).
cat >"$work/dump.sql" <<'X'
CREATE TABLE t(a, b TEXT, c REAL);
CREATE TABLE k(id INTEGER PRIMARY KEY, v);
INSERT INTO t VALUES(1, 'it''s', 0.1);
INSERT INTO t VALUES(-9223372036854775808, 'two
lines', 1e300);
INSERT INTO t VALUES(9223372036854775807, '', -2.5e-300);
INSERT INTO t VALUES(NULL, NULL, 3.0);
INSERT INTO t VALUES(x'00ff10', 'blob', 123456789.123456789);
INSERT INTO k VALUES(10, 'ten'), (20, 0.30000000000000004);
DELETE FROM t WHERE a = 1;
CREATE INDEX t_b ON t(b);
CREATE VIEW v AS SELECT a, b FROM t WHERE a IS NOT NULL;
X
"$shell" -bail -batch "$work/orig.db" <"$work/dump.sql" >"$work/dump.log" 2>&1
"$shell" -batch "$work/orig.db" .dump >"$work/orig.dump" 2>&1
"$shell" -bail -batch "$work/copy.db" ".read $work/orig.dump" >"$work/read.log" 2>&1
"$shell" -batch "$work/copy.db" .dump >"$work/copy.dump" 2>&1
check ".dump after .read is the same dump" "$work/orig.dump" "$work/copy.dump"
q="SELECT rowid, quote(a), quote(b), quote(c), typeof(a), typeof(c) FROM t ORDER BY rowid; SELECT * FROM k; SELECT * FROM v ORDER BY a"
"$shell" -batch "$work/orig.db" "$q" >"$work/orig.rows" 2>&1
"$shell" -batch "$work/copy.db" "$q" >"$work/copy.rows" 2>&1
check ".dump keeps rowids and values" "$work/orig.rows" "$work/copy.rows"
grep -q "^INSERT INTO \"t\"(rowid" "$work/orig.dump" || { echo "FAIL .dump does not keep rowids"; failures=$((failures + 1)); }

# .import: a header row names the columns of a new table; quotes, commas and newlines inside
# fields; a malformed line stops the import with its line number and leaves nothing behind.
printf 'name,note,n\r\nann,"says ""hi""",1\nbob,"a, b",2\n"cy","two\nlines",3\n' >"$work/ok.csv"
printf 'x,y\n1,2\n3,4\n5\n6,7\n' >"$work/bad.csv"
printf 'x,y\n1,"open\n' >"$work/unterminated.csv"
cat >"$work/import.sql" <<X
.import $work/ok.csv people
.mode quote
SELECT * FROM people;
.import $work/bad.csv nums
.import $work/unterminated.csv nums
SELECT count(*) FROM tavrin_schema WHERE name = 'nums';
X
"$shell" -batch "$work/import.db" <"$work/import.sql" >"$work/import.out" 2>"$work/import.err"
cat >"$work/import.want" <<'X'
'ann','says "hi"','1'
'bob','a, b','2'
'cy','two
lines','3'
0
X
check ".import" "$work/import.want" "$work/import.out"
cat >"$work/import.errwant" <<X
Error: near line 4: $work/bad.csv:4: expected 2 columns but found 1
Error: near line 5: $work/unterminated.csv:2: unterminated quoted field
X
check ".import errors" "$work/import.errwant" "$work/import.err"

# SQL arguments run and exit; no FILE means a database in memory.
echo "SELECT 6 * 7;" | "$shell" -batch >"$work/mem.out" 2>&1
printf '42\n' >"$work/mem.want"
check "in-memory database from a pipe" "$work/mem.want" "$work/mem.out"
"$shell" "$work/args.db" "CREATE TABLE a(x)" "INSERT INTO a VALUES(5)" "SELECT x * 2 FROM a" >"$work/args.out" 2>&1
printf '10\n' >"$work/args.want"
check "SQL arguments" "$work/args.want" "$work/args.out"

[ $failures -eq 0 ] || { echo "$failures shell checks failed"; exit 1; }
