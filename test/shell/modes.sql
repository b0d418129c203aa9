CREATE TABLE t(a INTEGER, b TEXT, c REAL);
INSERT INTO t VALUES(1, 'one', 1.5), (2, 'a,b "q"', NULL), (3, '', -0.25);
.headers on
SELECT * FROM t;
.mode csv
SELECT * FROM t;
.mode tabs
SELECT * FROM t;
.mode column
SELECT * FROM t;
.mode table
SELECT * FROM t;
.mode box
SELECT * FROM t;
.mode markdown
SELECT * FROM t;
.mode json
SELECT * FROM t;
.mode line
SELECT * FROM t;
.mode quote
SELECT * FROM t;
.mode insert t2
SELECT * FROM t;
.mode list
.nullvalue NULL
.separator ;
.headers off
SELECT * FROM t;
.mode column
.width 2 -4 3
.headers on
SELECT b, a, 'a long text' AS x FROM t WHERE a = 2;
