// The direct tunnel between our real peer manager and another computer's
// tunnel: both elections, the exchange over TCP and UDP peer sockets, frames
// of types 1 and 4 both ways, and the failure table, each case with a numbered
// frame stream that must arrive once and in order while the peer falls back to
// its relayed tunnel.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "DirectTunnelRig.h"
#include "TraceToFile.h"
#include "SwitchChannel.h"
#include "TunnelControl.h"

using namespace dtest;

namespace {

const DWORD kLow = Ip("10.0.0.2");
const DWORD kHigh = Ip("10.0.0.9");
const DWORD kLowNumericHigh = Ip("10.0.1.1"); // numerically above 10.0.0.9, below it as held

bool Switched(DirectTunnelRig& rig)
{
    return rig.WaitFor([&] { return rig.peer->GetState() == CPeerObj::STATE_DIRECT && rig.them.switched.load(); });
}

// The whole control flow up to both sides switched.
void Connect(DirectTunnelRig& rig)
{
    rig.MakeTheirs();
    rig.MakeOurs();
    ASSERT_TRUE(Switched(rig));
}

std::vector<DWORD> Range(DWORD first, DWORD last)
{
    std::vector<DWORD> v;
    for (DWORD i = first; i <= last; i++) v.push_back(i);
    return v;
}

struct Election {
    const char* ours;
    const char* theirs;
    bool oursLeads;
};

class DirectTunnelSuccess : public ::testing::TestWithParam<int> {};

} // namespace

// Both elections and both socket kinds: the side whose address compares higher
// as the DWORD held leads (sends steps 2, 4, 6, 8); frames of 64, 576 and 1314
// bytes go both ways encrypted, compressible ones as type 4 when compression
// is on.
TEST_P(DirectTunnelSuccess, ElectionExchangeAndFramesBothWays)
{
    const Election elections[] = {
        {"10.0.0.2", "10.0.0.9", false},
        {"10.0.1.1", "10.0.0.9", false},
        {"10.0.0.9", "10.0.0.2", true},
        {"10.0.0.9", "10.0.1.1", true},
    };
    int socketType = GetParam();
    for (const Election& e : elections) {
        for (const char* compress : {"0", "1"}) {
            SCOPED_TRACE(std::string(e.ours) + " / " + e.theirs + " compress " + compress + " socket " +
                         std::to_string(socketType));
            RigOptions o;
            o.socketType = socketType;
            o.compress = compress;
            DirectTunnelRig rig(Ip(e.ours), Ip(e.theirs), o);
            Connect(rig);
            if (HasFatalFailure()) return;
            {
                std::lock_guard<std::mutex> g(rig.lock);
                auto steps = [&](DWORD s) { return rig.stepsFromUs[97u << 16 | s]; };
                EXPECT_EQ(e.oursLeads ? 0 : 1, steps(1));
                for (DWORD s : {2u, 4u, 6u, 8u}) EXPECT_EQ(e.oursLeads ? 1 : 0, steps(s)) << s;
                for (DWORD s : {3u, 5u, 7u}) EXPECT_EQ(e.oursLeads ? 0 : 1, steps(s)) << s;
            }
            EXPECT_EQ(7u, rig.theirs->GetKeyExchangeState());
            // Encrypt (type 1), or compress then encrypt (type 4, type 1 for frames that do not shrink).
            EXPECT_EQ(compress[0] == '1' ? TUNNEL_FLAG_COMPRESS_ENCRYPT : TUNNEL_FLAG_ENCRYPT, rig.theirs->GetFlags());

            // A TCP peer socket sends once its thread has seen the connection:
            // until then frames fail and go relayed (none lost). Probe first.
            ASSERT_TRUE(rig.WaitFor([&] {
                int r = rig.relayedToThem.load();
                Bytes p = DirectTunnelRig::Frame(rig.host, rig.other, 999, 64);
                rig.peer->OnHostMessage(p.data(), 64);
                rig.router.Drain();
                Bytes q = DirectTunnelRig::Frame(rig.other, rig.host, 999, 64);
                return rig.theirs->OnHostMessage(q.data(), 64) == S_OK && rig.relayedToThem.load() == r;
            }));

            // Ours to theirs on the socket, then theirs to ours.
            int relayed = rig.relayedToThem.load();
            std::vector<Bytes> mine, theirs;
            DWORD seq = 1000;
            for (DWORD size : {64u, 576u, 1314u})
                for (bool random : {false, true}) {
                    mine.push_back(DirectTunnelRig::Frame(rig.host, rig.other, seq++, size, random));
                    rig.peer->OnHostMessage(mine.back().data(), size);
                    theirs.push_back(DirectTunnelRig::Frame(rig.other, rig.host, seq++, size, random));
                    EXPECT_EQ(S_OK, rig.theirs->OnHostMessage(theirs.back().data(), size));
                }
            auto all = [](const std::vector<Bytes>& want, const std::vector<Bytes>& got) {
                for (const Bytes& f : want)
                    if (std::count(got.begin(), got.end(), f) != 1) return false;
                return true;
            };
            EXPECT_TRUE(rig.WaitFor([&] {
                std::vector<Bytes> got;
                {
                    std::lock_guard<std::mutex> g(rig.them.lock);
                    got = rig.them.frames;
                }
                return all(mine, got) && all(theirs, rig.Written());
            }));
            EXPECT_EQ(relayed, rig.relayedToThem.load()); // none went relayed

            // A payload that fails its MAC or its lengths is dropped with
            // E_FAIL; the tunnel stays and the next good one is delivered.
            {
                CCryptoSession& c = CTunnelP2PTestAccess::Crypto(rig.theirs);
                Bytes f = DirectTunnelRig::Frame(rig.host, rig.other, 7000, 200);
                Bytes payload(1500);
                DWORD n = 0;
                ASSERT_EQ(S_OK, c.EncryptPayload(f.data(), 200, payload.data(), 1500, &n));
                payload.resize(n);
                Bytes badMac = payload;
                badMac.back() ^= 1;
                Bytes badLength = payload;
                Put32(badLength.data(), 0xFFFFFFF0u);
                size_t before = rig.them.Frames();
                EXPECT_EQ(E_FAIL, rig.theirs->ReceivedEncryptedData(badMac.data(), n, 1));
                EXPECT_EQ(E_FAIL, rig.theirs->ReceivedEncryptedData(badLength.data(), n, 1));
                EXPECT_EQ(E_FAIL, rig.theirs->ReceivedEncryptedData(payload.data(), n - 1, 1));
                EXPECT_EQ(before, rig.them.Frames());
                EXPECT_EQ(S_OK, rig.theirs->ReceivedEncryptedData(payload.data(), n, 1));
                EXPECT_EQ(before + 1, rig.them.Frames());
            }

            // The largest frame whose payload fits 1500 bytes is 1439 bytes;
            // beyond it the frame is refused, not cut, and the peer object
            // sends it relayed.
            Bytes edge = DirectTunnelRig::Frame(rig.other, rig.host, 1, 1439, true);
            EXPECT_EQ(S_OK, rig.theirs->SendEncryptedData(edge.data(), 1439, 1));
            Bytes over = DirectTunnelRig::Frame(rig.other, rig.host, 2, 1440, true);
            EXPECT_EQ(E_INVALIDARG, rig.theirs->SendEncryptedData(over.data(), 1440, 1));
            Bytes big = DirectTunnelRig::Frame(rig.host, rig.other, 3000, 1450, true);
            rig.peer->OnHostMessage(big.data(), 1450);
            EXPECT_TRUE(rig.WaitFor([&] { return rig.relayedToThem.load() == relayed + 1; }));
        }
    }
}

// The device is made on the main thread and can come after the peer's
// answer to scNetActivate: the connect waits for it instead of ending the
// attempt, and both sides switch.
TEST(DirectTunnelRaces, DeviceAfterThePeersAnswer)
{
    RigOptions o;
    o.lateDevice = true;
    DirectTunnelRig rig(Ip("10.0.0.2"), Ip("10.0.0.9"), o);
    Connect(rig);
    EXPECT_TRUE(rig.activateAnswered.load());
    EXPECT_EQ(7u, rig.theirs->GetKeyExchangeState());
}

INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelSuccess, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Tcp" : "Udp"; });

namespace {

// A DER RSAPublicKey whose modulus has 4104 bits.
Bytes HugeRsaKey()
{
    Bytes modulus(514, 0xFF);
    modulus[0] = 0x00; // positive
    Bytes n = {0x02, 0x82, 0x02, 0x02};
    n.insert(n.end(), modulus.begin(), modulus.end());
    Bytes e = {0x02, 0x03, 0x01, 0x00, 0x01};
    DWORD body = static_cast<DWORD>(n.size() + e.size());
    Bytes der = {0x30, 0x82, static_cast<BYTE>(body >> 8), static_cast<BYTE>(body)};
    der.insert(der.end(), n.begin(), n.end());
    der.insert(der.end(), e.begin(), e.end());
    return der;
}

// The group's p - 1 in the form the crypto session uses (upper-case hex).
std::string PMinusOne()
{
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    BN_sub_word(p, 1);
    char* hex = BN_bn2hex(p);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(p);
    return s;
}

// The nested control packet's payload: Mt, and for Mt 97 the step and data.
DWORD Mt(const Bytes& nested) { return nested[13]; }
DWORD StepOf(const Bytes& nested) { return Le32(nested.data() + 40); }

// Replaces a handshake's data (DataLength and bytes) in a nested packet.
void SetHandShakeData(Bytes& nested, const Bytes& data)
{
    nested.resize(48);
    nested.push_back(static_cast<BYTE>(data.size()));
    nested.push_back(static_cast<BYTE>(data.size() >> 8));
    nested.insert(nested.end(), data.begin(), data.end());
}

// A block over value signed with the other side's private key, as step 6 wants.
Bytes SignedByTheirs(DirectTunnelRig& rig, const std::string& value)
{
    CCryptoSession& c = CTunnelP2PTestAccess::Crypto(rig.theirs);
    Bytes block(SIGNED_BLOCK_ROOM, 0);
    EXPECT_TRUE(WriteSignedBlockValue(block.data(), SIGNED_BLOCK_ROOM, value.data(), static_cast<DWORD>(value.size())));
    DWORD n = static_cast<DWORD>(value.size());
    int s = static_cast<int>(SIGNED_BLOCK_ROOM - 12 - n);
    EXPECT_EQ(S_OK, c.RSASignWithPriKey(reinterpret_cast<const char*>(c.OwnRSAPriKey().Data()),
                                        c.OwnRSAPriKey().Length(), block.data(), static_cast<int>(n + 8),
                                        reinterpret_cast<char*>(block.data() + 12 + n), &s));
    block.resize(FinishSignedBlock(block.data(), n, static_cast<DWORD>(s)));
    return block;
}

struct FailureCase {
    const char* what;
    std::function<void(RigOptions&, DirectTunnelRig**)> setup;
    BOOL attemptAfter;       // the peer object's attempt flag right after the end
    bool theirsPlain = false; // the other side sends unencrypted frames
    bool closeTheirs = false; // the other side's tunnel ends (its socket with it)
    bool afterSwitch = false; // ... once both switched
};

} // namespace

class DirectTunnelFailures : public ::testing::TestWithParam<int> {};

// Each case: frame 0 starts the attempt, frames 1-20 run while it lives and
// fails, 21-30 after; all go once and in order (after a switch only those the
// closed socket took may be missing), and the peer ends relayed with the
// attempt flag its end calls for.
TEST_P(DirectTunnelFailures, EndRelayedWithEveryFrame)
{
    DirectTunnelRig* current = nullptr;
    auto dropHandShakes = [](RigOptions& o, DirectTunnelRig**) {
        o.timerInterval = "2000";
        o.mutate = [](Bytes& p) { return !(Mt(p) == 97 && StepOf(p) >= 2); };
    };
    auto corruptStep = [](DWORD step) {
        return [step](RigOptions& o, DirectTunnelRig**) {
            o.mutate = [step](Bytes& p) {
                if (Mt(p) == 97 && StepOf(p) == step) p.back() ^= 0x01; // the signature's last byte
                return true;
            };
        };
    };
    auto dhValue = [](std::string value) {
        return [value](RigOptions& o, DirectTunnelRig** rig) {
            o.mutate = [value, rig](Bytes& p) {
                if (Mt(p) == 97 && StepOf(p) == 6) SetHandShakeData(p, SignedByTheirs(**rig, value));
                return true;
            };
        };
    };
    const FailureCase cases[] = {
        // A failed creation is an attempt that ended: tried again after the wait.
        {"CreateDevice fails", [](RigOptions& o, DirectTunnelRig**) { o.failCreate = true; }, FALSE},
        {"set-up timer in the switch",
         [](RigOptions& o, DirectTunnelRig**) {
             o.timerInterval = "2000";
             o.noConnect = true;
         },
         FALSE},
        {"set-up timer in the exchange", dropHandShakes, FALSE},
        {"socket -1 at NET_SWITCH_REQ", [](RigOptions& o, DirectTunnelRig**) { o.noSocket = true; }, FALSE},
        {"wrong-state step",
         [](RigOptions& o, DirectTunnelRig**) {
             o.mutate = [](Bytes& p) {
                 if (Mt(p) == 97 && StepOf(p) == 2) Put32(p.data() + 40, 3); // step 3 in state 0
                 return true;
             };
         },
         FALSE},
        {"bad signature at step 4", corruptStep(4), FALSE},
        {"bad signature at step 6", corruptStep(6), FALSE},
        {"DH value 1", dhValue("01"), FALSE},
        {"DH value p-1", dhValue(PMinusOne()), FALSE},
        {"RSA key over 4096 bits",
         [](RigOptions& o, DirectTunnelRig**) {
             o.mutate = [](Bytes& p) {
                 if (Mt(p) == 97 && StepOf(p) == 2) SetHandShakeData(p, HugeRsaKey());
                 return true;
             };
         },
         FALSE},
        {"address mismatch",
         [](RigOptions& o, DirectTunnelRig**) {
             o.mutate = [](Bytes& p) {
                 if (Mt(p) == 98 && Le32(p.data() + 40) == SC_NET_ACTIVATE_ANSWER) Put32(p.data() + 44, Ip("10.0.0.77"));
                 return true;
             };
         },
         FALSE},
        {"signed block past its message",
         [](RigOptions& o, DirectTunnelRig**) {
             o.mutate = [](Bytes& p) {
                 if (Mt(p) == 97 && StepOf(p) == 4) {
                     DWORD n = Le32(p.data() + 50);
                     Put32(p.data() + 50 + 8 + n, 0xFFFFFFF0u); // s
                 }
                 return true;
             };
         },
         FALSE},
        {"plain frames only, from a peer without encryption", [](RigOptions&, DirectTunnelRig**) {}, TRUE, true},
        {"socket closed before the switch",
         [](RigOptions& o, DirectTunnelRig**) {
             o.timerInterval = "3000";
             o.mutate = [](Bytes& p) { return !(Mt(p) == 97 && StepOf(p) >= 4); };
         },
         FALSE, false, true},
        {"socket closed after the switch", [](RigOptions&, DirectTunnelRig**) {}, FALSE, false, true, true},
    };

    for (const FailureCase& c : cases) {
        if (GetParam() == 2 && c.afterSwitch) continue; // a UDP peer socket does not see the other end go
        SCOPED_TRACE(c.what);
        std::unique_ptr<TraceToFile> trace(c.theirsPlain ? new TraceToFile : nullptr);
        RigOptions o;
        o.socketType = GetParam();
        c.setup(o, &current);
        DirectTunnelRig rig(kLow, kHigh, o); // the other side leads
        current = &rig;
        if (c.theirsPlain) {
            ASSERT_EQ(S_OK, CTunnelP2P::Create(0, rig.other, rig.host, &rig.them, &rig.theirs));
            rig.MakeOurs();
            // Keys are made; theirs sends plain frames, which we drop. Only a
            // run of them over the span, with no frame of theirs that
            // authenticated, ends our tunnel: the last one does.
            ASSERT_TRUE(rig.WaitFor([&] { return rig.them.switched.load(); }));
            for (DWORD i = 1; i <= TUNNEL_UNENCRYPTED_FRAMES; i++) {
                if (i == TUNNEL_UNENCRYPTED_FRAMES) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    EXPECT_TRUE(rig.peer->HasDirectTunnel());
                    rig.AdvanceClock(TUNNEL_UNENCRYPTED_SPAN_MS);
                }
                Bytes f = DirectTunnelRig::Frame(rig.other, rig.host, 9, 100);
                rig.theirs->OnHostMessage(f.data(), 100);
            }
            // Frames sent meanwhile would race on two roads; the stream starts after.
            ASSERT_TRUE(rig.OursEnded());
            EXPECT_TRUE(rig.Written().empty()) << "no plain frame delivered";
        } else if (!o.failCreate) {
            rig.MakeTheirs();
            rig.MakeOurs();
        } else {
            rig.MakeOurs();
        }
        rig.SendOurs(1, 10, 300);
        if (c.afterSwitch) {
            ASSERT_TRUE(Switched(rig));
            rig.SendOurs(11, 10, 300);
            // Nothing in flight on the socket when it goes.
            ASSERT_TRUE(rig.WaitFor([&] { return rig.them.Frames() == 21; }));
        }
        if (c.closeTheirs) {
            if (!c.afterSwitch) {
                ASSERT_TRUE(rig.WaitFor([&] { return rig.theirs->GetKeyExchangeState() >= 1; }));
            }
            rig.theirs->Close(E_PEER_CLOSED);
        }
        if (!c.afterSwitch) rig.SendOurs(11, 10, 300);
        ASSERT_TRUE(rig.OursEnded());
        EXPECT_EQ(CPeerObj::STATE_RELAYED, rig.peer->GetState());
        // After E_P2P_CONNECT_FAILED no new attempt; after any other end the
        // first IPv4 frame once the first wait has passed asks for one
        // (message 1124 again), once.
        rig.SendOurs(21, 5, 300);
        EXPECT_EQ(1, rig.posts.load());
        rig.AdvanceClock(PEER_P2P_RETRY_FIRST_MS);
        rig.SendOurs(26, 5, 300);
        EXPECT_TRUE(rig.peer->IsP2PAttempted());
        EXPECT_EQ(c.attemptAfter ? 1 : 2, rig.posts.load());
        ASSERT_TRUE(rig.WaitFor([&] {
            auto s = rig.TheirSeqs();
            return !s.empty() && s.back() == 30;
        }));
        std::vector<DWORD> seqs = rig.TheirSeqs();
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
        EXPECT_EQ(seqs.end(), std::adjacent_find(seqs.begin(), seqs.end())); // none twice
        if (!c.afterSwitch) {
            EXPECT_EQ(Range(0, 30), seqs);
        } else {
            for (DWORD i : Range(0, 10)) EXPECT_NE(seqs.end(), std::find(seqs.begin(), seqs.end(), i)) << i;
            for (DWORD i : Range(21, 30)) EXPECT_NE(seqs.end(), std::find(seqs.begin(), seqs.end(), i)) << i;
        }
        if (c.theirsPlain) {
            // Another attempt would fail the same way: none, said once.
            rig.AdvanceClock(PEER_P2P_RETRY_MAX_MS);
            rig.SendOurs(31, 3, 300);
            EXPECT_EQ(1, rig.posts.load());
            std::string text = trace->Text();
            const std::string line = "sends without encryption: no more direct attempts";
            size_t first = text.find(line);
            EXPECT_NE(std::string::npos, first);
            EXPECT_EQ(std::string::npos, text.find(line, first + 1));
        }
        // A switch-channel packet after the end is ignored.
        rig.main.Drain();
        current = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelFailures, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Tcp" : "Udp"; });

// Close racing the set-up timer and the socket's end: repeated with a timer of
// a few milliseconds while both sides close from other threads. Clean under the
// sanitizers, every tunnel freed.
TEST(DirectTunnelRaces, CloseTimerAndSocketEnd)
{
    std::mt19937 gen(7);
    for (int round = 0; round < 12; round++) {
        RigOptions o;
        o.socketType = 1 + round % 2;
        o.timerInterval = round % 3 == 0 ? "3" : "40";
        DirectTunnelRig rig(kHigh, kLow, o);
        rig.MakeTheirs();
        rig.MakeOurs();
        std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 40));
        std::thread closer([&] { rig.theirs->Close(E_PEER_CLOSED); });
        rig.peer->Close(E_PEER_CLOSED);
        closer.join();
        EXPECT_TRUE(rig.OursEnded());
    }
}

// KSIP text is relayed only while the switch channel is open, and refused, not
// cut, above 1500 bytes; control packets after the end are ignored.
TEST(DirectTunnelEdges, KsipBoundsAndControlAfterClose)
{
    RigOptions o;
    o.noConnect = true;
    DirectTunnelRig rig(kLow, kHigh, o);
    rig.MakeTheirs();
    Bytes text(1501, 'k');
    // Not yet open: dropped with S_OK.
    EXPECT_EQ(S_OK, rig.theirs->SendUUNMessageSip(text.data(), 1500));
    rig.MakeOurs();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.peer->HasDirectTunnel(); }));
    rig.router.Drain();
    rig.router.Drain();
    // Open on their side (scNetActivate received).
    EXPECT_EQ(E_INVALIDARG, rig.theirs->SendUUNMessageSip(text.data(), 1501));
    EXPECT_EQ(S_OK, rig.theirs->SendUUNMessageSip(text.data(), 1500));

    rig.theirs->Close(E_PEER_CLOSED);
    CSwitchChannel sc;
    sc.Type = SC_VOTE;
    sc.VirtualAddress = rig.host;
    CNetData packet;
    ASSERT_EQ(S_OK, packet.Pack(PT_COMPUTER, MT_SWITCH_CHANNEL, &sc));
    EXPECT_EQ(S_OK, rig.theirs->OnUUNMsgData(&packet));
    std::lock_guard<std::mutex> g(rig.them.lock);
    EXPECT_EQ(std::vector<HRESULT>{E_PEER_CLOSED}, rig.them.errors); // one end, reported once
}

namespace {

// A probe frame from ours reaches theirs on the socket (none relayed): the
// direct path works. A TCP peer socket sends once its thread has seen the
// connection, so the first probes may go relayed.
bool DirectWorks(DirectTunnelRig& rig)
{
    return rig.WaitFor([&] {
        size_t got = rig.them.Frames();
        int relayed = rig.relayedToThem.load();
        Bytes p = DirectTunnelRig::Frame(rig.host, rig.other, 999, 64);
        rig.peer->OnHostMessage(p.data(), 64);
        rig.router.Drain();
        return rig.WaitFor([&] { return rig.them.Frames() > got; }, 2000) && rig.relayedToThem.load() == relayed;
    });
}

// A control packet's wire bytes, as a peer's tunnel at this address sends it.
Bytes HandShakeFrom(DWORD from, DWORD step, const Bytes& data)
{
    CHandShake m;
    m.Step = step;
    m.VirtualAddress = from;
    EXPECT_EQ(S_OK, m.SetData(data.data(), static_cast<DWORD>(data.size())));
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_HANDSHAKE, &m));
    return Bytes(p.GetBuffer(), p.GetBuffer() + 40 + p.Length);
}

// A packet of these types whose payload is the given bytes.
Bytes RawPacket(BYTE pt, BYTE mt, const Bytes& payload)
{
    CNetData p;
    EXPECT_EQ(S_OK, p.Init(pt, mt, payload.data(), static_cast<DWORD>(payload.size())));
    return Bytes(p.GetBuffer(), p.GetBuffer() + 40 + p.Length);
}

Bytes SwitchFrom(DWORD from, DWORD type, DWORD status)
{
    CSwitchChannel m;
    m.Type = type;
    m.VirtualAddress = from;
    m.Status = status;
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_SWITCH_CHANNEL, &m));
    return Bytes(p.GetBuffer(), p.GetBuffer() + 40 + p.Length);
}

} // namespace

// Once both sides have switched, a control message from the peer's address
// (the relay passes a source as sent) fits no state any more: every step and
// type, one naming another address and one that does not read, is ignored;
// nothing is answered and the tunnel keeps carrying frames.
TEST(DirectTunnelForgery, ControlMessagesOnceSwitchedAreIgnored)
{
    DirectTunnelRig rig(kLow, kHigh, RigOptions()); // the other side leads
    Connect(rig);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(DirectWorks(rig));
    std::map<DWORD, int> answered;
    {
        std::lock_guard<std::mutex> g(rig.lock);
        answered = rig.stepsFromUs;
    }
    std::vector<Bytes> forged;
    for (DWORD step = 0; step <= 9; step++) forged.push_back(HandShakeFrom(kHigh, step, Bytes(48, 7)));
    for (DWORD type = 0; type <= 11; type++) forged.push_back(SwitchFrom(kHigh, type, NET_STATUS_CONNECTED));
    forged.push_back(HandShakeFrom(Ip("10.0.0.77"), 3, Bytes(48, 7)));
    forged.push_back(RawPacket(PT_COMPUTER, MT_HANDSHAKE, {1, 2}));
    for (const Bytes& f : forged)
        rig.router.Post([&rig, f] { rig.peer->OnRoutedMessage(1, f.data(), static_cast<DWORD>(f.size())); });
    rig.router.Drain();
    rig.main.Drain();
    EXPECT_TRUE(rig.peer->HasDirectTunnel());
    EXPECT_EQ(CPeerObj::STATE_DIRECT, rig.peer->GetState());
    {
        std::lock_guard<std::mutex> g(rig.lock);
        EXPECT_EQ(answered, rig.stepsFromUs) << "nothing answered";
    }
    EXPECT_EQ(1, rig.posts.load()) << "no new attempt";
    EXPECT_TRUE(DirectWorks(rig));
}

namespace {

class DirectTunnelForgedFrames : public ::testing::TestWithParam<int> {};

// The wire bytes of a CPeerData packet of this kind.
Bytes PeerDataWire(BYTE kind, const Bytes& data, DWORD stated)
{
    Bytes payload = {kind, static_cast<BYTE>(stated), static_cast<BYTE>(stated >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    return RawPacket(PT_COMPUTER, MT_PEER_DATA, payload);
}

} // namespace

// Packets sent into our socket from the peer's own address and port (the
// other end's socket, as anyone who forges a datagram or writes into the
// stream could): plain, compressed, unknown or malformed frames, payloads
// that fail their MAC, control packets. None is delivered, the tunnel stays,
// and the peer's next real frame comes through.
TEST_P(DirectTunnelForgedFrames, DroppedAndTheTunnelStays)
{
    RigOptions o;
    o.socketType = GetParam();
    o.compress = "1";
    DirectTunnelRig rig(kLow, kHigh, o);
    int forger = dup(rig.pair.Peek(1)); // theirs' end
    ASSERT_GE(forger, 0);
    std::unique_ptr<int, void (*)(int*)> closeForger(&forger, [](int* fd) { close(*fd); });
    Connect(rig);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(DirectWorks(rig));

    Bytes frame = DirectTunnelRig::Frame(rig.other, rig.host, 5, 300);
    DWORD packed = 0;
    const BYTE* lzo = CompressFrame(frame.data(), 300, &packed);
    ASSERT_NE(nullptr, lzo);
    Bytes noise(120);
    for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<BYTE>(i * 37 + 11);
    std::vector<Bytes> forged = {
        PeerDataWire(CPeerData::KIND_PLAIN, frame, 300),
        PeerDataWire(CPeerData::KIND_COMPRESSED, Bytes(lzo, lzo + packed), packed),
        PeerDataWire(CPeerData::KIND_ENCRYPTED, noise, 120),
        PeerDataWire(CPeerData::KIND_COMPRESSED_ENCRYPTED, noise, 120),
        PeerDataWire(CPeerData::KIND_ENCRYPTED, noise, 200), // states more than it carries
        PeerDataWire(3, frame, 300),
        HandShakeFrom(rig.other, HS_RSA_KEY_OTHER, Bytes(48, 7)),
        SwitchFrom(rig.other, SC_NET_SWITCH_DONE, 0),
    };
    if (o.socketType == 2) forged.push_back(noise); // a datagram that is no packet
    for (const Bytes& f : forged) ASSERT_EQ(static_cast<ssize_t>(f.size()), send(forger, f.data(), f.size(), 0));

    // The peer's own frame after them: the only one delivered.
    Bytes real = DirectTunnelRig::Frame(rig.other, rig.host, 6, 300);
    EXPECT_EQ(S_OK, rig.theirs->OnHostMessage(real.data(), 300));
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.Written().empty(); }));
    EXPECT_EQ(std::vector<Bytes>{real}, rig.Written());

    // The peer has shown that it encrypts: a run of plain frames as long as
    // the one that tells a peer without encryption apart ends nothing now.
    for (DWORD i = 1; i <= TUNNEL_UNENCRYPTED_FRAMES; i++) {
        if (i == TUNNEL_UNENCRYPTED_FRAMES) rig.AdvanceClock(TUNNEL_UNENCRYPTED_SPAN_MS);
        ASSERT_EQ(static_cast<ssize_t>(forged[0].size()), send(forger, forged[0].data(), forged[0].size(), 0));
    }
    Bytes next = DirectTunnelRig::Frame(rig.other, rig.host, 7, 300);
    EXPECT_EQ(S_OK, rig.theirs->OnHostMessage(next.data(), 300));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.Written().size() == 2; }));
    EXPECT_EQ(next, rig.Written().back());
    EXPECT_TRUE(rig.peer->HasDirectTunnel());
    EXPECT_EQ(CPeerObj::STATE_DIRECT, rig.peer->GetState());
    EXPECT_TRUE(DirectWorks(rig));
}

INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelForgedFrames, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Tcp" : "Udp"; });

namespace {

// How long a check of the direct path takes at most to end a tunnel, and a
// margin for a loaded machine.
constexpr int kCheckMs = TUNNEL_PROBE_PINGS * TUNNEL_PROBE_INTERVAL_MS;
constexpr int kMarginMs = 2000;

struct PathCheck {
    int socketType;
    const char* heartBeat;
};

void PrintTo(const PathCheck& c, std::ostream* os)
{
    *os << (c.socketType == 1 ? "TCP" : "UDP") << ", HeartBeat=" << c.heartBeat;
}

class DirectTunnelPathCheck : public ::testing::TestWithParam<PathCheck> {};

std::string PathCheckName(const ::testing::TestParamInfo<PathCheck>& i)
{
    return std::string(i.param.socketType == 1 ? "Tcp" : "Udp") + "HeartBeat" + i.param.heartBeat;
}

// The peer's scNetActivate relayed to our peer object.
void ActivateFromThem(DirectTunnelRig& rig)
{
    Bytes f = SwitchFrom(rig.other, SC_NET_ACTIVATE, 0);
    rig.router.Post([&rig, f] { rig.peer->OnRoutedMessage(1, f.data(), static_cast<DWORD>(f.size())); });
    rig.router.Drain();
}

} // namespace

// A set-up message against a switched tunnel whose peer is alive (a forger's,
// through the relay): the check of the direct path finds the peer answering
// (its link's keep-alive, or with that off its tunnel), and nothing changes,
// however many come. Nothing is answered relayed.
TEST_P(DirectTunnelPathCheck, SetUpMessageAgainstALivePeerChangesNothing)
{
    TraceToFile trace;
    RigOptions o;
    o.socketType = GetParam().socketType;
    o.heartBeat = GetParam().heartBeat;
    DirectTunnelRig rig(kLow, kHigh, o);
    Connect(rig);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(DirectWorks(rig));
    std::map<DWORD, int> answered;
    {
        std::lock_guard<std::mutex> g(rig.lock);
        answered = rig.stepsFromUs;
    }
    for (int i = 0; i < 3; i++) {
        ActivateFromThem(rig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs + kMarginMs));
    EXPECT_NE(std::string::npos, trace.Text().find("answers on the direct path: the tunnel stays"));
    EXPECT_TRUE(rig.peer->HasDirectTunnel());
    EXPECT_EQ(CPeerObj::STATE_DIRECT, rig.peer->GetState());
    {
        std::lock_guard<std::mutex> g(rig.lock);
        EXPECT_EQ(answered, rig.stepsFromUs) << "nothing answered";
    }
    EXPECT_EQ(1, rig.posts.load()) << "no new attempt";
    EXPECT_TRUE(DirectWorks(rig));
}

namespace {

// The peer's side of the tunnel ends, its port stays held (no ICMP), then
// its new set-up message comes.
void PeerWhoseSideEnded(const RigOptions& o)
{
    DirectTunnelRig rig(kLow, kHigh, o);
    int deaf = dup(rig.pair.Peek(1)); // theirs' port, held after their socket closes
    ASSERT_GE(deaf, 0);
    std::unique_ptr<int, void (*)(int*)> closeDeaf(&deaf, [](int* fd) { close(*fd); });
    Connect(rig);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(DirectWorks(rig));

    rig.theirs->Close(E_TUNNEL_IDLE);
    size_t got = rig.them.Frames();
    rig.SendOurs(1, 5, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(got, rig.them.Frames()) << "lost on the dead path";
    EXPECT_TRUE(rig.peer->HasDirectTunnel()) << "nothing tells us the path is dead";

    ActivateFromThem(rig);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.OursEnded());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(took.count(), kCheckMs - 200) << "the check waits for its pings' answers";
    EXPECT_EQ(CPeerObj::STATE_RELAYED, rig.peer->GetState());
    int relayed = rig.relayedToThem.load();
    rig.SendOurs(6, 5, 100);
    rig.router.Drain();
    EXPECT_EQ(relayed + 5, rig.relayedToThem.load()) << "relayed again";
    EXPECT_EQ(1, rig.posts.load());
    rig.AdvanceClock(PEER_P2P_RETRY_FIRST_MS);
    rig.SendOurs(11, 1, 100);
    EXPECT_EQ(2, rig.posts.load()) << "a new attempt";
}

} // namespace

// The peer's side of the tunnel ends while the peer stays online, and no ICMP
// tells us its port closed (the port stays held, unread): frames to it are
// lost until its new set-up message makes us check the path, which then ends
// our side. Frames go relayed at once, and after the first wait a frame asks
// for a new attempt. With either keep-alive setting, on UDP (a TCP peer
// socket sees the other end go).
TEST(DirectTunnelPathCheckUdp, PeerWhoseSideEndedIsHeardAgain)
{
    for (const char* heartBeat : {"0", "1"}) {
        SCOPED_TRACE(heartBeat);
        RigOptions o;
        o.socketType = 2;
        o.heartBeat = heartBeat;
        PeerWhoseSideEnded(o);
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelPathCheck,
                         ::testing::Values(PathCheck{1, "0"}, PathCheck{1, "1"}, PathCheck{2, "0"}, PathCheck{2, "1"}),
                         PathCheckName);

// An attempt that ends because no bridge connected (E_P2P_CONNECT_FAILED) is
// tried again: the first IPv4 frame after the wait asks for a new attempt,
// which switches.
TEST(DirectTunnelRetry, ConnectFailureIsTriedAgainAfterTheWait)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        RigOptions o;
        o.socketType = type;
        o.failConnects = 1;
        DirectTunnelRig rig(kLow, kHigh, o);
        rig.MakeTheirs();
        rig.MakeOurs();
        ASSERT_TRUE(rig.OursEnded());
        EXPECT_EQ(CPeerObj::STATE_RELAYED, rig.peer->GetState());
        rig.SendOurs(1, 3, 100);
        EXPECT_EQ(1, rig.posts.load()) << "not before the wait";
        rig.AdvanceClock(PEER_P2P_RETRY_FIRST_MS);
        rig.MakeOurs();
        EXPECT_EQ(2, rig.posts.load());
        ASSERT_TRUE(Switched(rig));
        EXPECT_TRUE(DirectWorks(rig));
    }
}

namespace {

// Members of ours that never answer scNetActivate: built to the letter, they
// made no direct tunnel of their own and drop it.
std::vector<DWORD> SilentMembers()
{
    std::vector<DWORD> v;
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) v.push_back(htonl(ntohl(Ip("10.0.0.20")) + i));
    return v;
}

// One IPv4 frame to each, and the attempts they ask for made.
void FrameToEach(DirectTunnelRig& rig, const std::vector<DWORD>& members)
{
    for (DWORD vip : members) {
        Bytes f = DirectTunnelRig::Frame(rig.host, vip, 0, 100);
        rig.mgr->SendHostMessage(vip, f.data(), static_cast<DWORD>(f.size()));
    }
    PumpPendingMessages();
}

} // namespace

// Eight members never answer while our attempts to them fill every place in
// set-up; an honest peer still goes direct within 15 s of its first frame:
// an attempt that stood still TUNNEL_STILL_MS gives its place to it, and
// the member it was for, having let it stand unanswered, is on record and
// tried again on the back-off. One frame a second to each, on the manager's
// clock moved by hand.
TEST(DirectTunnelPlaces, PairSwitchesWhileEightMembersNeverAnswer)
{
    DirectTunnelRig rig(kLow, kHigh, RigOptions());
    const std::vector<DWORD> silent = SilentMembers();
    FrameToEach(rig, silent);
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    ASSERT_EQ(static_cast<int>(silent.size()), rig.posts.load());

    rig.AdvanceClock(1000);
    const int64_t start = DirectTunnelRig::Now();
    int64_t switchedAt = 0;
    for (int second = 0; second <= 15 && !switchedAt; second++) {
        if (second > 0) rig.AdvanceClock(1000);
        FrameToEach(rig, silent);
        rig.SendOurs(second, 1, 100);
        PumpPendingMessages();
        if (second == 0) {
            EXPECT_FALSE(rig.peer->HasDirectTunnel()) << "every place taken";
        }
        // The other computer's frame answers ours: its attempt starts then.
        if (rig.peer->HasDirectTunnel() && !rig.theirs) rig.MakeTheirs();
        if (rig.theirs && Switched(rig)) switchedAt = DirectTunnelRig::Now();
    }
    ASSERT_NE(0, switchedAt) << "not direct within 15 s";
    EXPECT_LE(switchedAt - start, 15000);
    std::printf("[ figures  ] direct %lld ms after the pair's first frame, 8 members silent\n",
                static_cast<long long>(switchedAt - start));
    EXPECT_TRUE(DirectWorks(rig));

    // The member whose attempt gave its place over had let it stand
    // unanswered: it is on record, and tried again once its wait has passed.
    int ended = 0;
    for (DWORD vip : silent) {
        CPeerObj* p = nullptr;
        ASSERT_EQ(S_OK, rig.mgr->GetPeer(vip, &p));
        if (!p->HasDirectTunnel()) {
            ended++;
            EXPECT_TRUE(p->GetAttempts().HasRecord()) << "an attempt of ours it let stand unanswered";
        }
        p->Release();
    }
    EXPECT_GE(ended, 1);
    int posts = rig.posts.load();
    rig.AdvanceClock(2 * PEER_P2P_RETRY_FIRST_MS);
    FrameToEach(rig, silent);
    EXPECT_GE(rig.posts.load(), posts + ended);
    EXPECT_EQ(CPeerObj::STATE_DIRECT, rig.peer->GetState());
}

namespace {

// A member's scNetActivate, as the server relays it to us.
void AskFrom(DirectTunnelRig& rig, DWORD vip)
{
    CSwitchChannel message;
    message.Type = SC_NET_ACTIVATE;
    message.VirtualAddress = vip;
    CNetData packet;
    ASSERT_EQ(S_OK, packet.Pack(3, 98, &message));
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, rig.mgr->GetPeer(vip, &peer));
    peer->OnRoutedMessage(1, packet.GetBuffer(), NETDATA_HEADER_SIZE + packet.Length);
    peer->Release();
}

} // namespace

// Eight members ask us once a second for a direct tunnel (scNetActivate) and
// never go on. Their joins fill every place at first, but a join's own
// scNetActivate holds nothing: each gives its place up at its answer wait,
// their next joins are paced and yield, and the honest pair goes direct
// within 30 s of its first frame. One frame a second, on the manager's clock
// moved by hand.
TEST(DirectTunnelPlaces, PairSwitchesWhileEightMembersAskAndNeverGoOn)
{
    DirectTunnelRig rig(kLow, kHigh, RigOptions());
    const std::vector<DWORD> hostile = SilentMembers();
    for (DWORD vip : hostile) AskFrom(rig, vip);
    PumpPendingMessages();
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount()) << "every place held by a join";

    const int64_t start = DirectTunnelRig::Now();
    int64_t switchedAt = 0;
    for (int second = 0; second <= 30 && !switchedAt; second++) {
        if (second > 0) rig.AdvanceClock(1000);
        for (DWORD vip : hostile) AskFrom(rig, vip);
        rig.SendOurs(second, 1, 100);
        PumpPendingMessages();
        // The other computer's frame answers ours: its attempt starts then.
        if (rig.peer->HasDirectTunnel() && !rig.theirs) rig.MakeTheirs();
        if (rig.theirs && Switched(rig)) switchedAt = DirectTunnelRig::Now();
    }
    ASSERT_NE(0, switchedAt) << "not direct within 30 s";
    std::printf("[ figures  ] direct %lld ms after the pair's first frame, 8 members asking once a second\n",
                static_cast<long long>(switchedAt - start));
    EXPECT_TRUE(DirectWorks(rig));
    size_t joins;
    {
        std::lock_guard<std::mutex> g(rig.lock);
        joins = rig.silentDevices.size();
    }
    std::printf("[ figures  ] %zu joins of the 8 members in %lld s\n", joins,
                static_cast<long long>((DirectTunnelRig::Now() - start) / 1000 + 1));
    EXPECT_LE(joins, 3 * hostile.size()) << "at most 3 key pairs a member in a minute";
}

// The end of a tunnel the peer object does not hold (an orphan: one it let go
// of, or one never its own) is not taken for the running attempt's: the
// attempt keeps its tunnel and place, and its wait is not doubled.
TEST(DirectTunnelRaces, AnOrphansEndIsNotTheRunningAttempts)
{
    RigOptions o;
    o.noConnect = true;
    DirectTunnelRig rig(kLow, kHigh, o);
    rig.MakeOurs();
    ASSERT_TRUE(rig.peer->HasDirectTunnel());
    const DWORD wait = rig.peer->GetAttempts().WaitMs();
    const LONG places = CTunnelP2P::GetAttemptCount();
    CTunnelP2P* orphan = nullptr;
    ASSERT_EQ(S_OK, CTunnelP2P::Create(rig.mgr->GetPeerStreamMethod() & 0xFF, rig.host, rig.other, rig.peer, &orphan,
                                       false));
    EXPECT_EQ(places + 1, CTunnelP2P::GetAttemptCount());
    orphan->Close(E_P2P_SETUP_TIMEOUT);
    orphan->Release();
    EXPECT_TRUE(rig.peer->HasDirectTunnel()) << "the running attempt keeps its tunnel";
    EXPECT_EQ(places, CTunnelP2P::GetAttemptCount());
    EXPECT_EQ(wait, rig.peer->GetAttempts().WaitMs());
    EXPECT_TRUE(rig.peer->IsP2PAttempted());
}

// The peer's engine sends its request as soon as our answer to its
// scNetActivate reaches it, which can be before our device is made (on the
// main thread): the text is held and handed to the device when it comes.
TEST(DirectTunnelRaces, PeersTextBeforeOurDeviceIsHeldForIt)
{
    RigOptions o;
    o.lateDevice = true;
    o.noConnect = true;
    DirectTunnelRig rig(kLow, kHigh, o);
    rig.MakeTheirs();
    Bytes f = DirectTunnelRig::Frame(rig.host, rig.other, 0, 100);
    rig.peer->OnHostMessage(f.data(), static_cast<DWORD>(f.size()));
    ASSERT_EQ(S_OK, PumpPendingMessages());
    ASSERT_TRUE(rig.WaitFor([&] { return rig.activateAnswered.load(); }));
    rig.router.Drain();
    ASSERT_NE(nullptr, rig.late.second);

    std::string invite = "INVITE KESTA:10.0.0.2 KSIP/1.0";
    std::string ack = "ACK KESTA:10.0.0.2 KSIP/1.0";
    for (const std::string& t : {invite, ack})
        EXPECT_EQ(S_OK, rig.theirs->SendUUNMessageSip(reinterpret_cast<BYTE*>(const_cast<char*>(t.c_str())),
                                                       static_cast<DWORD>(t.size() + 1)));
    rig.router.Drain();
    EXPECT_TRUE(rig.late.second->Texts().empty());
    rig.main.Post([&rig] {
        rig.late.first->OnDeviceCreated(rig.late.second);
        rig.late.first->Release();
    });
    rig.main.Drain();
    std::vector<std::string> want = {invite + '\0', ack + '\0'};
    EXPECT_EQ(want, rig.late.second->Texts());
    // Once the device is there, the peer's text goes straight to it.
    EXPECT_EQ(S_OK, rig.theirs->SendUUNMessageSip(reinterpret_cast<BYTE*>(const_cast<char*>(ack.c_str())),
                                                   static_cast<DWORD>(ack.size() + 1)));
    rig.router.Drain();
    EXPECT_EQ(3u, rig.late.second->Texts().size());
}

namespace {

// Joins of members with unswitched ends on record, made by hand and never
// activated: they take the free places, and one more asks for a place once
// all are held, so every attempt whose lease has run out loses its place
// then. Ranked last, they take no place from an attempt whose lease runs,
// and the budget of joins' key pairs is made whole for each.
class PlaceSeekers {
public:
    explicit PlaceSeekers(DirectTunnelRig& rig) : m_rig(rig) {}
    ~PlaceSeekers()
    {
        for (CTunnelP2P* t : m_made) {
            t->Close(E_PEER_CLOSED);
            t->Release();
        }
    }
    void NeedAPlace()
    {
        for (LONG held = CTunnelP2P::GetAttemptCount(); held <= TUNNEL_P2P_MAX_ATTEMPTS; held++) {
            const DWORD vip = htonl(ntohl(Ip("10.0.2.1")) + m_next++);
            CTunnelP2P* t = nullptr;
            CTunnelP2P::RefillJoinKeyPairs();
            if (SUCCEEDED(CTunnelP2P::Create(m_rig.mgr->GetPeerStreamMethod() & 0xFF, m_rig.host, vip, &m_callback,
                                             &t, false, TUNNEL_ANSWER_WAIT_MS, ATTEMPT_RANK_JOIN_RECORD)))
                m_made.push_back(t);
        }
    }

private:
    DirectTunnelRig& m_rig;
    OtherPeer m_callback;
    std::vector<CTunnelP2P*> m_made;
    DWORD m_next = 0;
};

} // namespace

// A slow relay: every control message of the other computer's reaches us
// 4.5 s after the one before it, so the whole set-up takes far longer than
// one answer wait. Each first step of the set-up our tunnel meets (the
// answer, the connect, each switch-channel type once connected, the socket,
// each key-exchange state) renews its lease by one wait; the peer's vote of
// the key exchange is none, so two of these gaps must fit in a wait. Before
// each message every place is needed: the honest set-up keeps its place
// throughout and switches.
TEST(DirectTunnelPlaces, SlowRelaysHonestSetUpKeepsItsPlaceByItsSteps)
{
    constexpr int64_t kRelayMs = 4500;
    std::mutex heldLock;
    std::deque<Bytes> held; // the other side's control messages on their way to us
    std::atomic<bool> slow{false};
    RigOptions o;
    o.mutate = [&](Bytes& nested) {
        if (!slow) return true;
        std::lock_guard<std::mutex> g(heldLock);
        held.push_back(nested);
        return false;
    };
    DirectTunnelRig rig(kLow, kHigh, o);
    PlaceSeekers seekers(rig);
    rig.MakeTheirs();
    rig.router.Drain();
    slow = true;
    rig.MakeOurs();
    ASSERT_TRUE(rig.peer->HasDirectTunnel());
    auto bothSwitched = [&] { return rig.peer->GetState() == CPeerObj::STATE_DIRECT && rig.them.switched.load(); };
    const int64_t start = DirectTunnelRig::Now();
    int delivered = 0;
    while (!bothSwitched() && delivered < 100) {
        Bytes next;
        ASSERT_TRUE(rig.WaitFor([&] {
            std::lock_guard<std::mutex> g(heldLock);
            return !held.empty() || bothSwitched();
        })) << "the set-up stopped after " << delivered << " messages";
        {
            std::lock_guard<std::mutex> g(heldLock);
            if (held.empty()) break;
            next = held.front();
            held.pop_front();
        }
        rig.AdvanceClock(kRelayMs);
        seekers.NeedAPlace();
        ASSERT_TRUE(rig.peer->HasDirectTunnel())
            << "cut short " << (DirectTunnelRig::Now() - start) << " ms into its set-up, before message "
            << delivered << " (Mt " << Mt(next) << ", step " << StepOf(next) << ")";
        rig.router.Post([&rig, next] {
            Bytes b = next;
            rig.peer->OnRoutedMessage(1, b.data(), static_cast<DWORD>(b.size()));
        });
        rig.router.Drain();
        delivered++;
    }
    slow = false;
    ASSERT_TRUE(Switched(rig));
    std::printf("[ figures  ] direct after %d relayed messages of the other side, %lld ms on a %lld ms relay\n",
                delivered, static_cast<long long>(DirectTunnelRig::Now() - start),
                static_cast<long long>(kRelayMs));
    EXPECT_GT(DirectTunnelRig::Now() - start, 3 * static_cast<int64_t>(TUNNEL_ANSWER_WAIT_MS));
    EXPECT_TRUE(DirectWorks(rig));
}
