// Script files in the record format shared by many SQL engines: records separated by blank
// lines, each a control line followed by SQL and, for queries, "----" and the expected values.
//
//   statement ok                      the SQL must succeed
//   statement error [message]         the SQL must fail; with a message, the error message
//                                     must contain it
//   query <types> [nosort|rowsort|valuesort] [label]
//                                     <types>: one letter per column, I integer, R real
//                                     (printed "%.3f"), T text
//   hash-threshold N                  results of more than N values compare as an MD5
//   skipif <engine> / onlyif <engine> apply to the next record only ("tavrin" is this engine)
//   halt                              stop reading the file
//   # ...                             a comment line
#pragma once

#include <string>
#include <vector>

namespace script {

enum class Kind { StatementOk, StatementError, Query, HashThreshold, Halt };
enum class SortMode { None, Row, Value };

struct Record {
  Kind kind = Kind::StatementOk;
  int line = 0;                 // line of the control line, from 1
  std::string sql;              // statement text (may span lines)
  std::string errorText;        // statement error: expected part of the message, may be empty
  std::string types;            // query: one letter per column
  SortMode sort = SortMode::None;
  std::string label;            // query: results of queries with the same label must agree
  std::vector<std::string> expected;  // query: the lines after "----"
  bool hasExpected = false;     // a "----" line was present
  int hashThreshold = 0;        // hash-threshold
};

// Parses `text` (the whole file). Records that a skipif/onlyif line excludes for `engine` are
// dropped here. On a malformed record returns false with a message naming its line.
bool parse(const std::string& text, const std::string& engine, std::vector<Record>* out,
           std::string* error);

}  // namespace script
