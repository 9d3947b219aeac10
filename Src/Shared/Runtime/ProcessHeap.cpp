#include "ProcessHeap.h"

#include <malloc.h>

void ConfigureProcessHeap()
{
    // Also fixes the threshold for mapped blocks at its default.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(PROCESS_HEAP_KEPT_BYTES));
}
