// The streaming calls of the engine as the streaming library answers them; installed as the services in
// use when the engine loads.
#pragma once

#include "Engine/StreamingServices.h"

StreamingServices& GetLibraryStreamingServices();
