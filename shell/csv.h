// Reading CSV for .import: fields separated by one character, rows by a newline (CR LF too),
// fields in double quotes may hold separators, newlines and doubled quotes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace shell {

class CsvReader {
 public:
  CsvReader(FILE* in, char sep) : in_(in), sep_(sep) {}
  // Reads the next row into *fields. Returns 1 for a row, 0 at the end of the input, -1 for a
  // malformed row (*error says why); line() is then the line on which the row started.
  int next(std::vector<std::string>* fields, std::string* error);
  int line() const { return rowLine_; }

 private:
  int get();
  FILE* in_;
  char sep_;
  int lineNo_ = 1;
  int rowLine_ = 1;
  int pushed_ = -2;
};

}  // namespace shell
