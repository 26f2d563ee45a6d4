// The LZMA SDK's encoder and decoder, included by full path so that its folder (which also holds
// liblzma's headers) never joins an include path.
#pragma once

extern "C" {
#include "/usr/include/lzma/LzmaDec.h"
#include "/usr/include/lzma/LzmaEnc.h"
}
