// Measures what one large server message costs the service: the peer manager
// is brought up as host 10.0.0.1/8 (P2P off, trace to files in a folder of
// its own), one packet is handed to PeerModule::HandleProtNetData on this
// thread, as the server link's receive thread would, and the program prints
// the peak memory it added, the time the call held this thread, the CPU the
// whole process spent until any ACL list it brought was read and put in force
// (on the lists' own thread), the peers left in the map and the trace bytes
// written meanwhile.
//
//   server_flood_measure acl-bomb    Mt 102: 225 entries, each a 16 MiB text
//                                    packed to ~74 KiB (one 16 MiB packet)
//   server_flood_measure acl-many    Mt 102: as many 64 KiB texts (packed to a
//                                    few hundred bytes) as fit 16 MiB
//   server_flood_measure acl-attributes  Mt 102: as many documents just under
//                                    64 KiB, each with 6,500 attributes on one
//                                    element, as fit 16 MiB, and then as many
//                                    as one message's text budget takes
//   server_flood_measure acl-ports   Mt 107: 4,096 peers of 4,096 users,
//                                    then twice Mt 102: as many documents of
//                                    1,400 ports (64,5xx bytes) for those users
//                                    as fit 16 MiB: every peer re-reads its
//                                    rules (the second finds the first's);
//                                    `acl-ports P U D`: documents of P ports
//                                    for peers of U users, at most D of them
//   server_flood_measure acl-2k      Mt 102: 4,096 users' documents of 2.1 KB
//   server_flood_measure acl-64k     Mt 102: 4,096 users' documents of 64 KiB
//                                    (ports that repeat, so they fit 16 MiB)
//   server_flood_measure connect-2k  the computer-connect answer with the
//   server_flood_measure connect-64k documents of acl-2k or acl-64k: the link's
//                                    thread loads it and keeps its list (as the
//                                    server link does), then the peer manager
//                                    reads that list (as at every connect)
//   server_flood_measure acl-empty   Mt 102: 4,096 users' documents of about
//                                    16,000 empty elements each (1.96 MB packed)
//   server_flood_measure connect-empty the computer-connect answer with 1,024
//                                    of those documents
//   server_flood_measure acl-shape S Mt 102: 4,096 users' documents just under
//                                    64 KiB of one shape S of markup, repeated:
//                                    deep (elements nested 26 deep, then
//                                    closed), declarations (<?xml?>), unknown
//                                    (<!a>), attributes (elements of 32),
//                                    text (an empty element and a character),
//                                    long-values (one attribute value of 64
//                                    KiB), mixed (2,048 documents of long values
//                                    before 2,048 of attributes)
//   server_flood_measure routed-new-peers  4,096 routed frames (Mt 99), each
//                                    from a member not seen before (each
//                                    brings a new peer); also prints the trace
//                                    bytes per byte the server sent
//   server_flood_measure open-list   Mt 107: 100,000 distinct peers, then
//                                    another 100,000 (the second message
//                                    finds the map as the first left it)
//
// The packets are written byte by byte here, not with the message classes.
#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <sys/resource.h>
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

#include "ComputerConnectResponse.h"
#include "ComputerProtEntries.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "ProcessHeap.h"
#include "ProtArchive.h"
#include "RoutedNotification.h"
#include "TraceLog.h"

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

// A document of TCP ports from `first` on, `count` of them or as many as fit
// `size` bytes; with `step` 0 every port is `first`.
std::string PortsDocument(int first = 20001, int count = 1400, size_t size = ACL_DOCUMENT_MAX_BYTES - 1, int step = 1)
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"Application "
                    "ports\" type=\"custom\">";
    const std::string tail = "</Service></ExceptionList></Entry></ACLEntry>";
    for (int i = 0; i < count; i++) {
        std::string element =
            "<Port number=\"" + std::to_string(first + i * step) + "\" protocol=\"TCP\" flag=\"0\"/>";
        if (d.size() + element.size() + tail.size() > size) break;
        d += element;
    }
    return d + tail;
}

// 4,096 users' documents of about `size` bytes, each its own (the ports start
// at the user's number); repeating ports keep a 64 KiB document small packed.
std::vector<std::string> UserDocuments(size_t size, bool repeating)
{
    std::vector<std::string> documents;
    for (int user = 0; user < 4096; user++)
        documents.push_back(repeating ? PortsDocument(1 + user, 100000, size, 0)
                                      : PortsDocument(1 + user, 100000, size, 1));
    return documents;
}

// A document just under 64 KiB of empty elements behind one port: the most
// elements the document limits let through, each of which the reader parses
// and frees. Each user's differs in its port, as each user's own document.
std::string EmptyElementsDocument(int user)
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"s\" "
                    "type=\"custom\"><Port number=\"" + std::to_string(1 + user) + "\" protocol=\"TCP\" flag=\"0\"/>";
    const std::string tail = "</Service></ExceptionList></Entry></ACLEntry>";
    while (d.size() + 4 + tail.size() < ACL_DOCUMENT_MAX_BYTES) d += "<a/>";
    return d + tail;
}

std::vector<std::string> EmptyElementDocuments(int count)
{
    std::vector<std::string> documents;
    for (int user = 0; user < count; user++) documents.push_back(EmptyElementsDocument(user));
    return documents;
}

// A document just under 64 KiB: one port, then `unit` as often as it fits
// (none for the empty unit).
std::string RepeatedDocument(int user, const std::string& unit)
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"s\" "
                    "type=\"custom\"><Port number=\"" + std::to_string(1 + user) + "\" protocol=\"TCP\" flag=\"0\"/>";
    const std::string tail = "</Service></ExceptionList></Entry></ACLEntry>";
    while (!unit.empty() && d.size() + unit.size() + tail.size() < ACL_DOCUMENT_MAX_BYTES) d += unit;
    return d + tail;
}

// The markup a shape repeats; empty for none of them.
std::string ShapeUnit(const std::string& shape)
{
    if (shape == "deep") {
        std::string open, close;
        for (int i = 0; i < 26; i++) open += "<a>", close += "</a>";
        return open + close;
    }
    if (shape == "declarations") return "<?xml?>";
    if (shape == "unknown") return "<!a>";
    if (shape == "text") return "<a/>x";
    if (shape == "attributes") {
        std::string element = "<a";
        for (int i = 0; i < 32; i++)
            element += std::string(" ") + static_cast<char>('A' + i % 26) + (i < 26 ? "" : "x") + "=''";
        return element + "/>";
    }
    return "";
}

std::string LongValueDocument(int user)
{
    std::string d = RepeatedDocument(user, "");
    std::string value(ACL_DOCUMENT_MAX_BYTES - 16 - d.size(), 'v');
    return d.insert(d.find("</Service>"), "<a b='" + value + "'/>");
}

// 4,096 users' documents of a shape (ShapeUnit, long-values or mixed); none
// for a shape not known.
std::vector<std::string> ShapeDocuments(const std::string& shape)
{
    std::vector<std::string> documents;
    std::string unit = ShapeUnit(shape);
    for (int user = 0; user < 4096; user++) {
        if (shape == "long-values" || (shape == "mixed" && user < 2048))
            documents.push_back(LongValueDocument(user));
        else if (shape == "mixed")
            documents.push_back(RepeatedDocument(user, ShapeUnit("attributes")));
        else if (!unit.empty())
            documents.push_back(RepeatedDocument(user, unit));
        else
            return {};
    }
    return documents;
}

// An ACL list element: GUID, (the middle text,) the packed document.
void PutAclElement(Bytes& payload, unsigned user, const std::string& document, bool withText)
{
    CProtArchive a(FALSE);
    a.WritePackedString(document);
    std::string packed;
    a.GetBuffer(packed);
    PutString(payload, GuidText(user));
    if (withText) PutString(payload, "");
    payload.insert(payload.end(), packed.begin(), packed.end());
}

// Mt 102 of the documents, one per user in turn.
Bytes AclOfUsers(const std::vector<std::string>& documents)
{
    Bytes payload;
    PutString(payload, GuidText(0));
    PutDword(payload, static_cast<DWORD>(documents.size()));
    size_t text = 0;
    for (size_t i = 0; i < documents.size(); i++) {
        PutAclElement(payload, static_cast<unsigned>(i), documents[i], false);
        text += documents[i].size();
    }
    fprintf(stderr, "Mt 102: %zu documents, %zu bytes of text, payload %zu bytes\n", documents.size(), text,
            payload.size());
    return payload;
}

// The computer-connect answer (Pt 1, Mt 34) accepting 10.0.0.1/8 with the
// documents in its ACL list.
Bytes ConnectAnswer(const std::vector<std::string>& documents)
{
    Bytes payload;
    PutString(payload, "5.2");
    payload.push_back(3);          // protocol version
    payload.push_back(0), payload.push_back(0); // status: accepted
    PutString(payload, GuidText(0xC0));
    PutString(payload, "");
    PutString(payload, "");
    PutString(payload, "10.0.0.1");
    PutString(payload, "255.0.0.0");
    PutDword(payload, 0);
    PutDword(payload, static_cast<DWORD>(documents.size()));
    size_t text = 0;
    for (size_t i = 0; i < documents.size(); i++) {
        PutAclElement(payload, static_cast<unsigned>(i), documents[i], true);
        text += documents[i].size();
    }
    PutDword(payload, 0);
    PutDword(payload, 0);
    for (int i = 0; i < 6; i++) PutString(payload, "");
    fprintf(stderr, "Mt 34: %zu documents, %zu bytes of text, payload %zu bytes\n", documents.size(), text,
            payload.size());
    return payload;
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

double ProcessCpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The last line of the trace files in the folder that holds `what`, and how
// many such lines there are.
std::string LastTraceLine(const std::string& folder, const char* what, size_t* count)
{
    std::string last;
    *count = 0;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        FILE* file = fopen(f.path().c_str(), "r");
        char line[1024];
        while (file && fgets(line, sizeof line, file))
            if (strstr(line, what)) last = line, ++*count;
        if (file) fclose(file);
    }
    return last;
}

// Waits for the ACL lists handed over to be read and put in force; prints
// the wall and process CPU from `t0`/`cpu0` until then, and the documents
// refused past the list's budget.
void PrintListsRead(std::chrono::steady_clock::time_point t0, double cpu0, const std::string& folder)
{
    bool read = CPeerMgr::PeekInstance()->WaitAclListsRead(600000);
    printf("  lists read            %s after %.3f s wall, %.3f s CPU of the process\n", read ? "in force" : "NOT READ",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), ProcessCpuSeconds() - cpu0);
    static size_t s_seen = 0; // such lines of the lists before
    size_t count = 0;
    std::string refused = LastTraceLine(folder, "refused unread", &count);
    const char* at = count > s_seen ? strstr(refused.c_str(), "ACL list: ") : nullptr;
    s_seen = count;
    printf("  past the budget       %s\n", at ? std::string(at, strcspn(at, ",")).c_str() : "nothing refused");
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

// Peak memory added, time and trace bytes of one step.
class Step {
public:
    explicit Step(const std::string& folder) : m_folder(folder)
    {
        ResetPeak();
        m_peak = PeakKiB();
        m_rss = CurrentKiB();
        m_trace = FolderBytes(folder);
        m_cpu = ThreadCpuSeconds();
        m_processCpu = ProcessCpuSeconds();
        m_t0 = std::chrono::steady_clock::now();
    }
    void Print(const char* what, bool lists = false)
    {
        auto t1 = std::chrono::steady_clock::now();
        double cpu = ThreadCpuSeconds();
        long peak = PeakKiB();
        printf("%s\n", what);
        printf("  peak memory added     %ld KiB (peak %ld -> %ld KiB)\n", peak - m_peak, m_peak, peak);
        printf("  resident memory added %ld KiB\n", CurrentKiB() - m_rss);
        printf("  thread held           %.3f s wall, %.3f s CPU\n", std::chrono::duration<double>(t1 - m_t0).count(),
               cpu - m_cpu);
        if (lists) PrintListsRead(m_t0, m_processCpu, m_folder);
        printf("  trace bytes written   %ju\n", FolderBytes(m_folder) - m_trace);
    }

private:
    std::string m_folder;
    double m_processCpu;
    long m_peak, m_rss;
    uintmax_t m_trace;
    double m_cpu;
    std::chrono::steady_clock::time_point m_t0;
};

// A list copy, element by element, as the server link keeps and lends it.
void CopyList(CProtList<COMPUTERPROT_ACLENTRY>& from, CProtList<COMPUTERPROT_ACLENTRY>& to)
{
    for (COMPUTERPROT_ACLENTRY* e = from.GetHead(); e; e = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(e)) {
        auto* copy = new COMPUTERPROT_ACLENTRY();
        copy->UserId = e->UserId;
        copy->Text = e->Text;
        copy->ACL = e->ACL;
        to.PushBack(copy);
    }
}

// 4,096 routed frames from members not seen before, handed in one after
// another as the link's thread would: what the new peers cost, with the trace
// bytes written per byte the server sent.
void MeasureNewPeers(const std::string& folder)
{
    std::vector<CNetData> packets(4096);
    size_t sent = 0;
    for (DWORD i = 0; i < packets.size(); i++) {
        DWORD source = htonl(0x0A010000u + i); // 10.1.0.0 and on
        Bytes frame(100, 0);
        frame[12] = 0x08, frame[14] = 0x45, frame[23] = 17;
        DWORD host = inet_addr("10.0.0.1");
        memcpy(&frame[26], &source, 4);
        memcpy(&frame[30], &host, 4);
        Bytes data = {0, static_cast<BYTE>(frame.size()), 0};
        data.insert(data.end(), frame.begin(), frame.end());
        CNetData peerData;
        peerData.Init(3, 96, data.data(), static_cast<DWORD>(data.size()));
        CRoutedNotificationHeader header;
        header.SourceAddress = source;
        header.DestinationAddress = host;
        header.RoutedType = 1;
        CRoutedNotification::PackData(&packets[i], header, peerData.GetBuffer(), 40 + peerData.Length);
        sent += 40 + packets[i].Length;
    }
    uintmax_t before = FolderBytes(folder);
    Step step(folder);
    for (CNetData& p : packets) PeerModule::HandleProtNetData(&p);
    step.Print("4,096 routed frames from new members");
    printf("  peers in the map      %u\n", CPeerMgr::PeekInstance()->GetPeerCount());
    printf("  bytes sent            %zu; trace bytes per byte sent %.3f\n", sent,
           static_cast<double>(FolderBytes(folder) - before) / sent);
}

// The computer-connect answer: loaded on the link's thread and its list kept
// (the server link's copy), then a copy lent to the peer manager, which reads
// it as at every connect. The answer's packet is freed in between, as the
// link frees it.
void MeasureConnect(CNetData& packet, const std::string& folder)
{
    CProtList<COMPUTERPROT_ACLENTRY> kept, lent;
    {
        Step link(folder);
        {
            CComputerConnectResponse answer;
            bool loaded = packet.Unpack(&answer);
            printf("answer %s: %u ACL entries\n", loaded ? "loaded" : "REFUSED (unreadable)",
                   answer.ACLList.GetCount());
            CopyList(answer.ACLList, kept);
        }
        link.Print("link thread: load the answer and keep its list");
    }
    free(packet.DetachBuffer());
    Step load(folder);
    CopyList(kept, lent);
    CPeerMgr::PeekInstance()->UpdateComputerACL(&lent);
    load.Print("connect: lend the list and read it into the firewall", true);
    printf("  firewall entries      %u\n", CPeerMgr::PeekInstance()->GetFirewall().GetEntryCount());
}

} // namespace

int main(int argc, char** argv)
{
    ConfigureProcessHeap(); // as cvservice does at its start
    std::string which = argc > 1 ? argv[1] : "";
    std::vector<BYTE> mts;
    std::vector<Bytes> payloads;
    bool connect = false; // a computer-connect answer, not a notification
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
        int ports = argc > 2 ? atoi(argv[2]) : 1400;
        unsigned users = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 4096;
        size_t most = argc > 4 ? static_cast<size_t>(atoll(argv[4])) : SIZE_MAX;
        payloads.push_back(OpenList(4096, 0x0A010000u, users));
        payloads.push_back(AclDocuments(PortsDocument(20001, ports), NETDATA_MAX_LENGTH, users, most));
        payloads.push_back(payloads.back());
    } else if (which == "acl-2k" || which == "connect-2k") {
        connect = which == "connect-2k";
        mts = {static_cast<BYTE>(connect ? 34 : 102)};
        std::vector<std::string> documents = UserDocuments(2100, false);
        payloads.push_back(connect ? ConnectAnswer(documents) : AclOfUsers(documents));
    } else if (which == "acl-64k" || which == "connect-64k") {
        connect = which == "connect-64k";
        mts = {static_cast<BYTE>(connect ? 34 : 102)};
        std::vector<std::string> documents = UserDocuments(ACL_DOCUMENT_MAX_BYTES - 1, true);
        payloads.push_back(connect ? ConnectAnswer(documents) : AclOfUsers(documents));
    } else if (which == "acl-empty" || which == "connect-empty") {
        connect = which == "connect-empty";
        mts = {static_cast<BYTE>(connect ? 34 : 102)};
        std::vector<std::string> documents = EmptyElementDocuments(connect ? 1024 : 4096);
        payloads.push_back(connect ? ConnectAnswer(documents) : AclOfUsers(documents));
    } else if (which == "acl-shape") {
        mts = {102};
        std::vector<std::string> documents = ShapeDocuments(argc > 2 ? argv[2] : "");
        if (documents.empty()) {
            fprintf(stderr, "acl-shape: deep|declarations|unknown|attributes|text|long-values|mixed\n");
            return 2;
        }
        payloads.push_back(AclOfUsers(documents));
    } else if (which == "routed-new-peers") {
        // handled below, once the peer manager is up
    } else if (which == "open-list") {
        mts = {107, 107};
        payloads.push_back(OpenList(100000, 0x0A010000u)); // 10.1.0.0 and on
        payloads.push_back(OpenList(100000, 0x0A030000u)); // 10.3.0.0 and on
    } else {
        fprintf(stderr, "usage: %s acl-bomb|acl-many|acl-attributes|acl-ports|acl-2k|acl-64k|acl-empty|acl-shape S|"
                "connect-2k|connect-64k|connect-empty|routed-new-peers|open-list\n", argv[0]);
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
    if (which == "routed-new-peers") MeasureNewPeers(folder);
    for (size_t m = 0; m < payloads.size(); m++) {
        CNetData packet;
        if (FAILED(packet.Init(connect ? 1 : 3, mts[m], payloads[m].data(), static_cast<DWORD>(payloads[m].size()))))
            return 1;
        Bytes().swap(payloads[m]);
        if (connect) {
            MeasureConnect(packet, folder);
            continue;
        }

        ResetPeak();
        long peakBefore = PeakKiB();
        long rssBefore = CurrentKiB();
        uintmax_t traceBefore = FolderBytes(folder);
        double cpu0 = ThreadCpuSeconds();
        double processCpu0 = ProcessCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        PeerModule::HandleProtNetData(&packet);
        auto t1 = std::chrono::steady_clock::now();
        double cpu1 = ThreadCpuSeconds();
        printf("message %zu\n", m + 1);
        if (mts[m] == 102) PrintListsRead(t0, processCpu0, folder);
        uintmax_t traceAfter = FolderBytes(folder);
        long rssAfter = CurrentKiB();
        long peakAfter = PeakKiB();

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
