// Includes the one header that TVX_PROBE_HEADER names. Built only by the layering tests, each
// with the include path of one library: whether it compiles says whether that library can see
// the header.
#include TVX_PROBE_HEADER
