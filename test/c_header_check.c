/* Compiled as strict C99: the public header must be plain C, and the shared library must link alone. */
#include "tavrin3.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  if (tavrin3_libversion_number() != TAVRIN_VERSION_NUMBER) return 1;
  if (strcmp(tavrin3_libversion(), TAVRIN_VERSION) != 0) return 1;
  if (strcmp(tavrin3_version, TAVRIN_VERSION) != 0) return 1;
  printf("%s\n", tavrin3_sourceid());
  return 0;
}
