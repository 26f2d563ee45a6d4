// Opening mutated archives and reading their files whatever sizes the entries claim, under a malloc
// limit: see fuzz_sfile_open.cpp, which this target builds in its claims mode.
#define KESTRUNE_FUZZ_KEEP_LARGE_CLAIMS 1
#include "fuzz_sfile_open.cpp"
