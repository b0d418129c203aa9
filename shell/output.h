// Result formatting of the interactive shell: one Printer per statement, in the chosen mode.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tavrin3.h"

namespace shell {

enum class Mode { List, Csv, Tabs, Column, Table, Box, Markdown, Json, Line, Quote, Insert };

// Name of a mode as .mode takes it; parseMode returns false for an unknown name.
const char* modeName(Mode m);
bool parseMode(const std::string& name, Mode* out);

struct Settings {
  Mode mode = Mode::List;
  bool headers = false;
  std::string nullValue;
  std::string colSep = "|";
  std::string rowSep = "\n";
  std::vector<int> widths;      // .width: 0 = automatic, negative = right-aligned
  std::string insertTable = "table";
  int maxColumnWidth = 60;      // automatic widths of the column modes stop here
};

// One cell of a result, kept as the library rendered it plus its storage class.
struct Cell {
  int type = TAVRIN_NULL;
  std::string text;             // text of the value (blobs: their bytes)
};

// Renders SQL literals: 'text' with doubled quotes, X'hex' blobs, and reals that read back
// as the same double.
std::string quoteText(const std::string& s);
std::string quoteIdentifier(const std::string& name);
std::string quoteBlob(const std::string& bytes);
std::string realLiteral(double v);
std::string sqlLiteral(tavrin3_stmt* stmt, int i);

// Collects the rows of one statement and writes them in the settings' mode. Modes that align
// columns keep every row until finish(); the others write each row at once.
class Printer {
 public:
  Printer(FILE* out, const Settings& s) : out_(out), s_(s) {}
  void begin(tavrin3_stmt* stmt);
  void row(tavrin3_stmt* stmt);
  void finish();

 private:
  void writeAligned();
  std::string display(const Cell& c) const;
  FILE* out_;
  const Settings& s_;
  std::vector<std::string> names_;
  std::vector<std::vector<Cell>> rows_;
  long long count_ = 0;
};

// Number of characters (code points) of UTF-8 text: what the column modes align by.
int displayWidth(const std::string& s);

}  // namespace shell
