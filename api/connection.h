// The connection record now lives beside the frame (core/connection.h); this forwarding header
// keeps older includes compiling until they are moved.
#pragma once

#include "core/connection.h"
