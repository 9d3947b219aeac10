/*
 * Returns the test-fixed address when one is set; otherwise it asks the host through
 * GetIPv6GlobalAddress on each call.
 */
#include "LocalIPv6.h"

#include <optional>

#include "NatTypes.h"

namespace {

std::optional<std::string> g_fixedAddress;

} // namespace

std::string ReadLocalIPv6Address() { return g_fixedAddress ? *g_fixedAddress : GetIPv6GlobalAddress(); }

void SetLocalIPv6AddressForTest(const char* address)
{
    if (address)
        g_fixedAddress = address;
    else
        g_fixedAddress.reset();
}
