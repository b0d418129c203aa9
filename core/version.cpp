// Version and build identification of the library.
#include "api/tavrin3.h"

extern "C" {

const char tavrin3_version[] = TAVRIN_VERSION;

const char* tavrin3_libversion(void) { return tavrin3_version; }
int tavrin3_libversion_number(void) { return TAVRIN_VERSION_NUMBER; }
const char* tavrin3_sourceid(void) { return TAVRIN_SOURCE_ID; }
int tavrin3_threadsafe(void) { return 1; }

}  // extern "C"
