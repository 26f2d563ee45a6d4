// Placeholder so the adapter folder builds before the LZMA method exists.
#include "Lzma/LzmaSdk.h"
