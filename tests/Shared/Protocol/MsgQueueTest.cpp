#include "MsgQueue.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Result.h"
#include "TraceLog.h"
#include "WireBytes.h"

namespace {

using Packet = std::vector<uint8_t>;

Packet Ping(uint16_t seq) { return MakeWirePacket(3, 104, {}, seq); }

Packet Data(uint16_t seq, size_t n, uint8_t seed)
{
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; i++) payload[i] = static_cast<uint8_t>(seed + i * 7);
    return MakeWirePacket(3, 96, payload, seq);
}

void Append(CMsgQueue& q, const Packet& bytes, size_t from = 0, size_t n = SIZE_MAX)
{
    if (n == SIZE_MAX) n = bytes.size() - from;
    ASSERT_EQ(S_OK, q.Append(bytes.data() + from, static_cast<DWORD>(n)));
}

// Every packet that is ready, as wire bytes.
std::vector<Packet> Drain(CMsgQueue& q)
{
    std::vector<Packet> out;
    CNetData p;
    while (q.GetNextPacket(&p) == S_OK) {
        const BYTE* b = p.GetBuffer();
        out.emplace_back(b, b + p.Length + 40);
    }
    return out;
}

Packet Concat(std::initializer_list<Packet> parts)
{
    Packet all;
    for (const Packet& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST(MsgQueue, TwoPacketsInOneBlockComeOutAsTwo)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Packet a = Data(1, 10, 1), b = Ping(2);
    Append(q, Concat({a, b}));
    EXPECT_EQ((std::vector<Packet>{a, b}), Drain(q));
}

TEST(MsgQueue, PacketInThreePiecesComesOutOnceAfterTheLast)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Packet a = Data(1, 100, 3);
    Append(q, a, 0, 10);
    EXPECT_TRUE(Drain(q).empty());
    Append(q, a, 10, 30);
    EXPECT_TRUE(Drain(q).empty());
    Append(q, a, 40);
    EXPECT_EQ(std::vector<Packet>{a}, Drain(q));
    EXPECT_TRUE(Drain(q).empty());
}

TEST(MsgQueue, GarbageBadHeadersAndDamagedBodiesAreSkipped)
{
    Packet good = Data(4, 60, 9);
    Packet badHeader = Ping(1);
    badHeader[2] ^= 1; // its header sum fails: the 0xFE is dropped alone
    Packet badBody = Data(2, 80, 5);
    badBody[45] ^= 0xFF; // covered body byte
    Packet huge = Ping(3);
    huge[11] = 0x02; // Length 32 MiB: above the limit
    huge[1] = static_cast<uint8_t>(huge[1] - 0x02);
    struct Case {
        const char* name;
        Packet stream;
    } cases[] = {
        {"seven garbage bytes", Concat({{1, 2, 3, 4, 5, 6, 7}, good})},
        {"garbage with a false magic", Concat({{0xFE, 0, 0xFE, 9}, good})},
        {"bad header sum", Concat({badHeader, good})},
        {"damaged body", Concat({badBody, good})},
        {"oversized header", Concat({huge, good})},
    };
    for (const Case& c : cases) {
        CMsgQueue q(CMsgQueue::MAX_CHUNKS);
        Append(q, c.stream);
        EXPECT_EQ(std::vector<Packet>{good}, Drain(q)) << c.name;
    }
}

TEST(MsgQueue, FewerThanFortyBytesAreNeverJudged)
{
    // 39 bytes that are not a header yet, then the rest makes a packet that
    // starts at a later 0xFE: only the bytes before it are dropped.
    Packet good = Data(1, 20, 2);
    Packet stream = Concat({{0x01, 0x02}, good});
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Append(q, stream, 0, 39);
    EXPECT_TRUE(Drain(q).empty());
    Append(q, stream, 39);
    EXPECT_EQ(std::vector<Packet>{good}, Drain(q));
}

TEST(MsgQueue, PacketInsideADamagedPacketIsFound)
{
    // A damaged packet whose payload carries a whole sound packet: the stream
    // is searched again from the byte after the damaged packet's 0xFE.
    Packet inner = Data(7, 30, 4);
    std::vector<uint8_t> payload = Concat({{0xAA, 0xBB}, inner, Packet(60, 0x33)});
    Packet outer = MakeWirePacket(3, 96, payload, 6);
    outer[40] ^= 0x01; // damage a covered byte
    Packet after = Ping(8);
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Append(q, Concat({outer, after}));
    EXPECT_EQ((std::vector<Packet>{inner, after}), Drain(q));
}

// Traces into log files of a scratch folder, every level and category on,
// while it lives; Text() stops the log and gives what it wrote.
class TraceToFolder {
public:
    TraceToFolder()
    {
        char dirTemplate[] = "/tmp/msgqueue-trace-XXXXXX";
        if (mkdtemp(dirTemplate)) m_dir = dirTemplate;
        std::ofstream ini(m_dir + "/Log.ini");
        ini << " [Default]\n Path=" << m_dir << "\n Type=1\n Mask=1073741823\n";
        ini.close();
        m_started = g_TraceLog.Start(m_dir.c_str(), TRACE_TYPE_FILE, 0x3F, TRACE_CAT_ALL, "msgqueue", m_dir.c_str()) == S_OK;
    }
    ~TraceToFolder() { Text(); }
    bool Started() const { return m_started; }
    std::string Text()
    {
        if (m_dir.empty()) return m_text;
        g_TraceLog.Stop();
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                    std::ifstream f(m_dir + "/" + name);
                    std::stringstream text;
                    text << f.rdbuf();
                    m_text += text.str();
                }
                if (name != "." && name != "..") unlink((m_dir + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(m_dir.c_str());
        m_dir.clear();
        return m_text;
    }

private:
    std::string m_dir, m_text;
    bool m_started = false;
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Payloads carry passwords: with every trace level on, nothing of a damaged
// packet's payload may reach the log, neither through the damaged packet
// itself nor through the bad headers met while resynchronising inside it.
TEST(MsgQueue, DamagedPacketPayloadNeverReachesTheTrace)
{
    TraceToFolder trace;
    ASSERT_TRUE(trace.Started());

    const std::string secret = "SECRET-PASSWORD-0123456789-ABCDEFGHIJKLMNOP";
    std::vector<uint8_t> payload(200, 0x11);
    payload[99] = 0xFE; // a resynchronisation point right before the secret
    std::copy(secret.begin(), secret.end(), payload.begin() + 100);
    Packet damaged = MakeWirePacket(1, 35, payload, 1);
    damaged[40] ^= 0x01; // inside the summed range: the body check fails
    Packet after = Ping(2);

    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Append(q, Concat({damaged, after}));
    EXPECT_EQ((std::vector<Packet>{after}), Drain(q));

    std::string log = trace.Text();
    ASSERT_NE(std::string::npos, log.find("CRC is wrong")) << "the log was written";
    EXPECT_EQ(std::string::npos, log.find("SECRET")) << log;
    EXPECT_EQ(std::string::npos, log.find("53 45 43 52 45 54")) << log; // "SECRET" in hex
}

// Garbage must not multiply into the log: 1 MiB of 0xFE bytes (each one the
// start of another bad header) is one resynchronisation and one line, with the
// bytes skipped; lines that every damaged packet would write are held back
// after a few.
TEST(MsgQueue, GarbageFloodWritesOneLinePerResynchronisation)
{
    TraceToFolder trace;
    ASSERT_TRUE(trace.Started());
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Packet flood(1 << 20, 0xFE);
    for (size_t at = 0; at < flood.size(); at += 2048) Append(q, flood, at, 2048);
    Packet after = Ping(2);
    Append(q, after);
    EXPECT_EQ((std::vector<Packet>{after}), Drain(q));

    // Packets whose body sum fails, one after another.
    Packet damaged = Data(3, 100, 1);
    damaged[40] ^= 0x01;
    for (int i = 0; i < 2000; i++) Append(q, damaged);
    EXPECT_TRUE(Drain(q).empty());

    std::string log = trace.Text();
    // The flood is one line; the rescans of the damaged packets add at most
    // the limiter's burst and one a second.
    EXPECT_NE(std::string::npos, log.find("Do re-header: 1048576 bytes skipped")) << log.substr(0, 4096);
    EXPECT_LE(Count(log, "Do re-header"), 60u);
    EXPECT_LE(Count(log, "CRC is wrong"), 60u);
    EXPECT_LT(log.size(), 64u * 1024) << "the log grew with the garbage";
}

TEST(MsgQueue, OutOfOrderPacketsAreDeliveredAtOnce)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    EXPECT_EQ(0, q.GetLastSeq());
    struct Step {
        uint16_t seq;
        uint16_t lastSeq;
    } steps[] = {{7, 7}, {9, 9}, {8, 8}, {8, 8}, {0xFFFF, 0xFFFF}, {0, 0}, {500, 500}};
    for (const Step& s : steps) {
        Append(q, Ping(s.seq));
        std::vector<Packet> out = Drain(q);
        ASSERT_EQ(1u, out.size()) << s.seq;
        EXPECT_EQ(s.lastSeq, q.GetLastSeq());
    }
}

TEST(MsgQueue, RefusesBlocksWhileTooManyPacketsWait)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Packet many;
    for (int i = 0; i < 0xFFFF; i++) {
        Packet p = Ping(static_cast<uint16_t>(i));
        many.insert(many.end(), p.begin(), p.end());
    }
    Append(q, many);
    Packet one = Ping(1);
    EXPECT_EQ(E_OUTOFMEMORY, q.Append(one.data(), static_cast<DWORD>(one.size())));
    CNetData p;
    ASSERT_EQ(S_OK, q.GetNextPacket(&p));
    EXPECT_EQ(S_OK, q.Append(one.data(), static_cast<DWORD>(one.size())));
}

TEST(MsgQueue, ArgumentsAndReset)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    BYTE b = 0xFE;
    EXPECT_EQ(E_INVALIDARG, q.Append(nullptr, 4));
    EXPECT_EQ(E_INVALIDARG, q.Append(&b, 0));
    EXPECT_EQ(E_FAIL, q.GetNextPacket(nullptr));
    CNetData p;
    EXPECT_EQ(E_FAIL, q.GetNextPacket(&p));

    Append(q, Ping(40));
    Drain(q);
    Packet partial = Data(41, 50, 1);
    Append(q, partial, 0, 60);
    Append(q, Ping(42));
    q.Reset();
    EXPECT_EQ(0, q.GetLastSeq());
    EXPECT_TRUE(Drain(q).empty());
    Packet next = Ping(100);
    Append(q, next);
    EXPECT_EQ(std::vector<Packet>{next}, Drain(q)); // no earlier bytes remain
    EXPECT_EQ(100, q.GetLastSeq());
}

TEST(MsgQueue, DeliveredPacketOwnsAWholeSoundBuffer)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    Packet a = Data(3, 1400, 8);
    Append(q, a);
    CNetData p;
    ASSERT_EQ(S_OK, q.GetNextPacket(&p));
    EXPECT_EQ(3, p.Seq);
    EXPECT_EQ(1400u, p.Length);
    EXPECT_EQ(0, p.CalcHeaderSum());
    EXPECT_EQ(0, p.CheckBodySum(p.GetBuffer()));
    BYTE* owned = p.DetachBuffer();
    free(owned); // the caller frees a detached buffer with the C heap
}

// A stream of intact packets with garbage, a damaged packet and an oversized
// header between them, cut at random points: exactly the intact packets come
// out, in order, however it is cut.
TEST(MsgQueue, RandomCutsDeliverExactlyTheIntactPackets)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 60; round++) {
        std::vector<Packet> intact;
        Packet stream;
        uint16_t seq = 1;
        for (int i = 0; i < 25; i++) {
            int kind = static_cast<int>(rng() % 8);
            if (kind == 0) {
                Packet garbage(rng() % 50 + 1);
                for (auto& x : garbage) x = static_cast<uint8_t>(rng() % 0xFE); // never 0xFE
                stream.insert(stream.end(), garbage.begin(), garbage.end());
            } else if (kind == 1) {
                Packet bad = Data(seq++, rng() % 200 + 41, static_cast<uint8_t>(rng()));
                bad[40] ^= 0x80;
                stream.insert(stream.end(), bad.begin(), bad.end());
            } else if (kind == 2) {
                Packet huge = Ping(seq++);
                huge[11] = 0x10;
                huge[1] = static_cast<uint8_t>(huge[1] - 0x10);
                stream.insert(stream.end(), huge.begin(), huge.end());
            } else {
                Packet good = Data(seq++, rng() % 1500, static_cast<uint8_t>(rng()));
                intact.push_back(good);
                stream.insert(stream.end(), good.begin(), good.end());
            }
        }
        CMsgQueue q(CMsgQueue::MAX_CHUNKS);
        std::vector<Packet> out;
        size_t maxBlock = round % 3 == 0 ? 1 : (round % 3 == 1 ? 64 : 4096);
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min(stream.size() - at, static_cast<size_t>(rng() % maxBlock) + 1);
            Append(q, stream, at, n);
            at += n;
            for (Packet& p : Drain(q)) out.push_back(std::move(p));
        }
        ASSERT_EQ(intact, out) << "round " << round;
    }
}

// Datagrams are framed one by one: each gives the whole sound packets it
// holds, and what of it does not form whole packets goes with it, whatever
// it declares. Each case is a run of datagrams and the packets that must come
// out, the same whether the packets are copied out of the queue or the whole
// ones at a datagram's front are read where they stand (TakeInPlace).
TEST(MsgQueue, EachDatagramIsFramedOnItsOwn)
{
    auto forged = [](uint32_t body) {
        Packet h = Ping(0x7777); // a sound header, nothing behind it
        for (int i = 0; i < 4; i++) h[8 + i] = static_cast<uint8_t>(body >> (8 * i));
        unsigned sum = 0;
        for (int i = 2; i < 40; i++) sum += h[i];
        h[1] = static_cast<uint8_t>(0u - sum - 0xFE);
        return h;
    };
    Packet a = Data(1, 100, 1), b = Ping(2), c = Data(3, 1300, 7), d = Data(4, 10, 2);
    Packet damaged = Data(5, 200, 3);
    damaged[45] ^= 0xFF; // covered body byte
    // A bare reliable-UDP acknowledgement: seq, ack, flags ACK, version 1, times.
    Packet stray = {0x10, 0x27, 0, 0, 0x0F, 0x27, 0, 0, 0x80, 0, 1, 0, 0x44, 0x33, 0x22, 0x11, 0x40, 0x30, 0x20, 0x10};
    // A header whose packet runs one byte past its datagram, b inside it.
    Packet tooLong = Concat({forged(static_cast<uint32_t>(b.size()) + 1), b});
    auto piece = [](const Packet& p, size_t from, size_t to) { return Packet(p.begin() + from, p.begin() + to); };
    struct Case {
        const char* what;
        std::vector<Packet> datagrams;
        std::vector<Packet> out;
    } cases[] = {
        {"a header declaring 16,777,215 bytes, then whole packets", {forged(16777215), a, b, c}, {a, b, c}},
        {"a header declaring 20,000 bytes", {forged(20000), a, b}, {a, b}},
        {"a header declaring more than its datagram holds", {tooLong, d}, {b, d}},
        {"a stray 20-byte segment", {stray, a}, {a}},
        {"a packet cut at its datagram's end, its rest next", {Concat({a, piece(c, 0, 700)}), piece(c, 700, c.size()), d},
         {a, d}},
        {"a header cut across two datagrams", {piece(b, 0, 20), piece(b, 20, b.size()), d}, {d}},
        {"two packets in one datagram", {Concat({a, b}), d}, {a, b, d}},
        {"garbage, then a packet", {Concat({{1, 2, 3, 0xFE, 9}, a})}, {a}},
        {"a damaged packet, then a packet", {Concat({damaged, b}), d}, {b, d}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMsgQueue queued(CMsgQueue::MAX_CHUNKS), inPlace(CMsgQueue::MAX_CHUNKS);
        std::vector<Packet> fromQueue, fromPlace;
        for (const Packet& datagram : c.datagrams) {
            ASSERT_EQ(S_OK, queued.AppendDatagram(datagram.data(), static_cast<DWORD>(datagram.size())));
            for (Packet& p : Drain(queued)) fromQueue.push_back(std::move(p));
            Packet copy = datagram;
            CNetData view;
            DWORD used = inPlace.TakeInPlace(copy.data(), static_cast<DWORD>(copy.size()), &view, [&](CNetData* p) {
                fromPlace.emplace_back(p->GetBuffer(), p->GetBuffer() + NETDATA_HEADER_SIZE + p->Length);
            });
            if (used < copy.size()) {
                ASSERT_EQ(S_OK, inPlace.AppendDatagram(copy.data() + used, static_cast<DWORD>(copy.size() - used)));
            }
            for (Packet& p : Drain(inPlace)) fromPlace.push_back(std::move(p));
            EXPECT_EQ(0u, queued.GetPartialPacketMark()) << "nothing waits for the next datagram";
        }
        EXPECT_EQ(c.out, fromQueue);
        EXPECT_EQ(c.out, fromPlace);
        EXPECT_EQ(queued.GetLastSeq(), inPlace.GetLastSeq());
    }
}

