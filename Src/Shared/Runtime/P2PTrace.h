// P2PTrace: the trace hook of the peer-to-peer engine and of the runtime services
// it drives (windowed timers, socket readiness, name lookups). Callers pass a
// printf-style line naming the calling operation ("%hs@%p: ..."); it records
// nothing. Only lines sent to CTraceLog reach the log.
//
// No format attribute: the engine's formats use "%hs", which the compiler's
// printf checking rejects although nothing is ever formatted.
#pragma once

void P2PTrace(const char* format, ...);
