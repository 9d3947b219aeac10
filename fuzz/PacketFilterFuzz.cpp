// Drives the packet-filter document reader with arbitrary text, then judges a
// few frames by the policy read: nothing may crash, a document that does not
// switch the filter on lets every frame but plain unicast IPv4 through, and
// one that holds no element leaves the built-in policy (the filter off).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PFManager.h"
#include "Result.h"
#include "XmlDocumentLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CPFManager pf;
    pf.SetPacketFilter(text);
    BYTE frame[60] = {0};
    frame[12] = 0x86, frame[13] = 0xDD;
    BOOL ipv6 = pf.FilterPacket(frame, sizeof frame);
    for (int i = 0; i < 6; i++) frame[i] = 0xFF;
    frame[12] = 0x08, frame[13] = 0x00;
    BOOL broadcast = pf.FilterPacket(frame, sizeof frame);
    if (!pf.IsEnabled() && (!ipv6 || !broadcast)) abort();
    CXmlScanCount counted;
    if (SUCCEEDED(XmlCheckDocumentLimits(text, "fuzz", XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, nullptr,
                                         &counted)) &&
        counted.elements == 0 && !counted.topText && !counted.unclosed && pf.IsEnabled())
        abort();
    return 0;
}
