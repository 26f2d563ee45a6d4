// The writing side's declarations live with the public headers.
#pragma once

#include "Kestrune/Vekka/SFile/SFileWrite.h"
