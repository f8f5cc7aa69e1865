// The BSD socket names for the Windows test build.
#pragma once
#include "../BsdSockets.h"
