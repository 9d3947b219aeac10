// Measures what one large server message costs the service: the peer manager
// is brought up as host 10.0.0.1/8 (P2P off, trace to files in a folder of
// its own), one packet is handed to PeerModule::HandleProtNetData on this
// thread, as the server link's receive thread would, and the program prints
// the peak memory it added, the time the call held this thread, the peers
// left in the map and the trace bytes written during the call.
//
//   server_flood_measure acl-bomb    Mt 102: 225 entries, each a 16 MiB text
//                                    packed to ~74 KiB (one 16 MiB packet)
//   server_flood_measure acl-many    Mt 102: as many 64 KiB texts (packed to a
//                                    few hundred bytes) as fit 16 MiB
//   server_flood_measure acl-attributes  Mt 102: as many documents just under
//                                    64 KiB, each with 6,500 attributes on one
//                                    element, as fit 16 MiB, and then as many
//                                    as one message's text budget takes
//   server_flood_measure acl-ports   Mt 107: 4,096 peers of 128 users, then
//                                    Mt 102: as many documents of as many ports
//                                    as a document may list, for those users,
//                                    as fit 16 MiB, and then as many as one
//                                    message's text budget takes: every peer
//                                    re-reads its rules
//   server_flood_measure open-list   Mt 107: 100,000 distinct peers, then
//                                    another 100,000 (the second message
//                                    finds the map as the first left it)
//
// The packets are written byte by byte here, not with the message classes.
#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ComputerProtEntries.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "ProtArchive.h"
#include "TraceLog.h"
#include "XmlDocumentLimits.h"

namespace {

typedef std::vector<BYTE> Bytes;

void PutDword(Bytes& b, DWORD v)
{
    for (int i = 0; i < 4; i++) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutString(Bytes& b, const std::string& s)
{
    PutDword(b, static_cast<DWORD>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::string GuidText(unsigned n)
{
    char text[64];
    snprintf(text, sizeof text, "{%08X-0000-0000-0000-000000000001}", n);
    return text;
}

// A packed string: flag 1, the text length + 1, the packed size, the bytes.
Bytes Packed(size_t textLength)
{
    std::string text(textLength, '<');
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::vector<unsigned char> out(textLength + textLength / 16 + 64 + 3 + 1);
    lzo_uint packed = 0;
    lzo_init();
    lzo1x_1_compress(reinterpret_cast<const unsigned char*>(text.c_str()), textLength + 1, out.data(), &packed,
                     work.data());
    Bytes b = {1};
    PutDword(b, static_cast<DWORD>(textLength + 1));
    PutDword(b, static_cast<DWORD>(packed));
    b.insert(b.end(), out.begin(), out.begin() + packed);
    return b;
}

// Mt 102 of as many packed copies of the document as fit maxPayload, for
// `users` users in turn.
Bytes AclDocuments(const std::string& document, size_t maxPayload, unsigned users, size_t maxCount = SIZE_MAX)
{
    CProtArchive a(FALSE);
    a.WritePackedString(document);
    std::string packed;
    a.GetBuffer(packed);
    Bytes payload;
    PutString(payload, GuidText(0));
    size_t count = std::min(maxCount, (maxPayload - payload.size() - 4) / (42 + packed.size()));
    PutDword(payload, static_cast<DWORD>(count));
    for (size_t i = 0; i < count; i++) {
        PutString(payload, GuidText(static_cast<unsigned>(i % users)));
        payload.insert(payload.end(), packed.begin(), packed.end());
    }
    fprintf(stderr, "Mt 102: %zu documents of %zu bytes packed to %zu bytes, payload %zu bytes\n", count,
            document.size(), packed.size(), payload.size());
    return payload;
}

std::string AttributesDocument()
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"x\" type=\"custom\" ";
    for (int i = 0; d.size() < 64 * 1024 - 64; i++) d += "a" + std::to_string(i) + "=\"\" ";
    return d + "/></ExceptionList></Entry></ACLEntry>";
}

std::string PortsDocument()
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"x\" type=\"custom\">";
    const std::string tail = "</Service></ExceptionList></Entry></ACLEntry>";
    // As many ports as a document may hold: its element bound, or its 64 KiB.
    for (int port = 1; port <= XML_DOCUMENT_MAX_ELEMENTS - 4; port++) {
        std::string element = "<Port number=\"" + std::to_string(port) + "\" protocol=\"TCP\" flag=\"0\"/>";
        if (d.size() + element.size() + tail.size() >= ACL_DOCUMENT_MAX_BYTES) break;
        d += element;
    }
    return d + tail;
}

Bytes AclList(size_t textLength, size_t maxPayload)
{
    Bytes entry;
    PutString(entry, GuidText(0));
    Bytes packed = Packed(textLength);
    Bytes payload;
    PutString(payload, GuidText(0));
    size_t count = (maxPayload - payload.size() - 4) / (42 + packed.size());
    PutDword(payload, static_cast<DWORD>(count));
    for (size_t i = 0; i < count; i++) {
        PutString(payload, GuidText(static_cast<unsigned>(i)));
        payload.insert(payload.end(), packed.begin(), packed.end());
    }
    fprintf(stderr, "Mt 102: %zu entries of %zu-byte texts packed to %zu bytes, payload %zu bytes\n", count,
            textLength, packed.size(), payload.size());
    return payload;
}

Bytes OpenList(unsigned count, DWORD first, unsigned users = 0xFFFFFFFFu)
{
    Bytes payload;
    PutDword(payload, count);
    for (unsigned i = 0; i < count; i++) {
        DWORD address = htonl(first + i);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        PutString(payload, text);
        PutString(payload, GuidText(i));
        PutString(payload, GuidText(i % users));
    }
    fprintf(stderr, "Mt 107: %u entries, payload %zu bytes\n", count, payload.size());
    return payload;
}

// The peak resident size (VmHWM), which ResetPeak sets back to the current size.
long PeakKiB()
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    if (f) fclose(f);
    return kib;
}

void ResetPeak()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

long CurrentKiB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

uintmax_t FolderBytes(const std::string& folder)
{
    uintmax_t total = 0;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.is_regular_file()) total += f.file_size();
    return total;
}

HRESULT NoSend(CNetData*) { return S_OK; }
HRESULT NoWrite(BYTE*, DWORD) { return S_OK; }

} // namespace

int main(int argc, char** argv)
{
    std::string which = argc > 1 ? argv[1] : "";
    std::vector<BYTE> mts;
    std::vector<Bytes> payloads;
    if (which == "acl-bomb") {
        mts = {102};
        payloads.push_back(AclList(16u * 1024 * 1024 - 1, NETDATA_MAX_LENGTH));
    } else if (which == "acl-many") {
        mts = {102};
        payloads.push_back(AclList(64 * 1024 - 1, NETDATA_MAX_LENGTH));
    } else if (which == "acl-attributes") {
        mts = {102, 102};
        payloads.push_back(AclDocuments(AttributesDocument(), NETDATA_MAX_LENGTH, 0xFFFFFFFFu));
        payloads.push_back(AclDocuments(AttributesDocument(), NETDATA_MAX_LENGTH, 0xFFFFFFFFu,
                                        CProtArchive::MESSAGE_TEXT_BUDGET / (AttributesDocument().size() + 1)));
    } else if (which == "acl-ports") {
        mts = {107, 102, 102};
        payloads.push_back(OpenList(4096, 0x0A010000u, 128));
        payloads.push_back(AclDocuments(PortsDocument(), NETDATA_MAX_LENGTH, 128));
        payloads.push_back(AclDocuments(PortsDocument(), NETDATA_MAX_LENGTH, 128,
                                        CProtArchive::MESSAGE_TEXT_BUDGET / (PortsDocument().size() + 1)));
    } else if (which == "open-list") {
        mts = {107, 107};
        payloads.push_back(OpenList(100000, 0x0A010000u)); // 10.1.0.0 and on
        payloads.push_back(OpenList(100000, 0x0A030000u)); // 10.3.0.0 and on
    } else {
        fprintf(stderr, "usage: %s acl-bomb|acl-many|acl-attributes|acl-ports|open-list\n", argv[0]);
        return 2;
    }

    char tmpl[] = "/tmp/cv-flood-XXXXXX";
    std::string folder = mkdtemp(tmpl);
    std::string ini = folder + "/Log.ini";
    FILE* f = fopen(ini.c_str(), "w");
    fprintf(f, "[Default]\nPath=%s\nType=1\nMask=536870911\n", folder.c_str());
    fclose(f);
    TraceLogStart(nullptr, 0, 0, 0, "cvservice", ini.c_str());

    FeatureScope features({{"P2P", "0"}, {"Encrypt", "0"}});
    PeerModule::SetVirtualNetmask(inet_addr("255.0.0.0"));
    CProtList<COMPUTERPROT_ACLENTRY> acl;
    if (FAILED(PeerModule::Initialize(inet_addr("10.0.0.1"), &acl, NoSend, NoWrite))) return 1;

    printf("case %s\n", which.c_str());
    for (size_t m = 0; m < payloads.size(); m++) {
        CNetData packet;
        if (FAILED(packet.Init(3, mts[m], payloads[m].data(), static_cast<DWORD>(payloads[m].size())))) return 1;
        Bytes().swap(payloads[m]);

        ResetPeak();
        long peakBefore = PeakKiB();
        long rssBefore = CurrentKiB();
        uintmax_t traceBefore = FolderBytes(folder);
        double cpu0 = ThreadCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        PeerModule::HandleProtNetData(&packet);
        auto t1 = std::chrono::steady_clock::now();
        double cpu1 = ThreadCpuSeconds();
        uintmax_t traceAfter = FolderBytes(folder);
        long rssAfter = CurrentKiB();
        long peakAfter = PeakKiB();

        printf("message %zu\n", m + 1);
        printf("  peak memory added     %ld KiB (peak %ld -> %ld KiB)\n", peakAfter - peakBefore, peakBefore,
               peakAfter);
        printf("  resident memory added %ld KiB\n", rssAfter - rssBefore);
        printf("  thread held           %.3f s wall, %.3f s CPU\n",
               std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0);
        printf("  peers in the map      %u\n", CPeerMgr::PeekInstance()->GetPeerCount());
        printf("  trace bytes written   %ju\n", traceAfter - traceBefore);
    }

    PeerModule::Uninitialize();
    CPeerMgr::ReleaseInstance();
    TraceLogStop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
