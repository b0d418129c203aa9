#include "csv.h"

namespace shell {

int CsvReader::get() {
  int c;
  if (pushed_ != -2) {
    c = pushed_;
    pushed_ = -2;
  } else {
    c = fgetc(in_);
  }
  if (c == '\n') lineNo_++;
  return c;
}

int CsvReader::next(std::vector<std::string>* fields, std::string* error) {
  fields->clear();
  rowLine_ = lineNo_;
  int c = get();
  if (c == EOF) return 0;
  std::string field;
  bool quoted = false;    // the current field began with a quote
  bool afterQuote = false;  // its closing quote has been read
  for (;;) {
    if (quoted && !afterQuote) {
      if (c == EOF) {
        *error = "unterminated quoted field";
        return -1;
      }
      if (c == '"') {
        int d = get();
        if (d == '"') {
          field += '"';
        } else {
          afterQuote = true;
          c = d;
          continue;
        }
      } else {
        field += (char)c;
      }
      c = get();
      continue;
    }
    if (c == sep_ || c == '\n' || c == EOF || c == '\r') {
      if (c == '\r') {
        int d = get();
        if (d != '\n') pushed_ = d;
        c = '\n';
      }
      fields->push_back(field);
      field.clear();
      quoted = afterQuote = false;
      if (c != sep_) return 1;
      c = get();
      if (c == '"') {
        quoted = true;
        c = get();
      }
      continue;
    }
    if (afterQuote) {
      *error = "unexpected character after a closing quote";
      while (c != '\n' && c != EOF) c = get();
      return -1;
    }
    if (c == '"') {
      if (field.empty()) {
        quoted = true;
        c = get();
        continue;
      }
      *error = "unescaped \" character in an unquoted field";
      while (c != '\n' && c != EOF) c = get();
      return -1;
    }
    field += (char)c;
    c = get();
  }
}

}  // namespace shell
