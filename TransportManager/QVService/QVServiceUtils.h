#pragma once
// The service's utilities. The external-program runner, which the service
// shell and every layer below it use, lives in the foundation library.
#include "shared/ExternalProgram.h"
