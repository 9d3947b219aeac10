/*
 * Defines the trace hook as an empty function, so every call records nothing.
 */
#include "P2PTrace.h"

void P2PTrace(const char*, ...) {}
