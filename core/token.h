// A piece of SQL text: a pointer into the text and its length in bytes. Not zero-terminated and
// not owned; it lives as long as the text it points into.
#pragma once

struct Token {
  const char* z;
  unsigned int n;
};
