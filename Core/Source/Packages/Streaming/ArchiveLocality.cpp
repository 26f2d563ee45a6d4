// The archive library's file-locality query answered by the streaming layer: the stored range of an
// archived file is as local as the chunks of its archive file's streamed record.
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace Kestrune::Streaming {

namespace {

struct Registration {
  Registration() { System_Vekka::SetRangeLocalityFunctions(&GetRangeLocalityByName, &GetRangeLocality); }
} gRegistration;

}  // namespace

}  // namespace Kestrune::Streaming
