#include "TraceLog.h"

int main(int argc, char** argv)
{
    (void)argc;
    TraceLogStart(nullptr, 0, 0, 0, argv[0], "");
    TraceLogStop();
    return 0;
}
