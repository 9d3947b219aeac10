// Drives the outbound frame classification with arbitrary frames, as the TAP
// reader thread hands them over: nothing may be read past the frame, and each
// frame takes at most one road.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Host.h"
#include "HostFrame.h"

namespace {

int g_roads = 0;
DWORD g_length = 0;

HRESULT Unicast(DWORD, BYTE*, DWORD length)
{
    if (length < 35) abort(); // no unicast frame without a whole destination address
    g_roads++;
    return S_OK;
}
HRESULT Broadcast(BYTE*, DWORD length)
{
    if (length != g_length) abort();
    g_roads++;
    return S_OK;
}
BOOL Filter(BYTE* frame, DWORD length) { return length > 0 && (frame[length - 1] & 1) ? 1 : 2; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that the sanitizer sees any read past it.
    std::vector<BYTE> frame(data, data + size);
    g_roads = 0;
    g_length = static_cast<DWORD>(size);
    CHost::RouteFrame(frame.data(), g_length, Unicast, Broadcast, Filter);
    if (g_roads > 1) abort();
    DWORD vip = 0;
    HOST_FRAME_ROUTE route = HostClassifyFrame(frame.data(), g_length, &vip);
    if (size < HOST_FRAME_MIN && route != HOST_FRAME_DROP) abort();
    return 0;
}
