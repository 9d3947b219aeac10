// The packet stream: hostile bytes through CMsgQueue, cut into blocks chosen by
// the input, every packet it hands out unpacked into the message class of its
// protocol and message type; and the raw bytes through every message class's
// loader and the packed-string reader. It must never crash, hang or hand out a
// packet whose checksums fail. The same blocks read as a peer socket reads
// them (whole packets taken where they stand first, TakeInPlace) must give
// the very same packets in the same order.
//
// The same blocks again as datagrams (AppendDatagram), each framed on its
// own: every packet a datagram gives is a piece of it (in order, none
// overlapping), nothing waits for the next datagram, a datagram made of whole
// sound packets gives exactly those (whatever came before it: a header that
// declared a long body costs only its own datagram), and the in-place road
// gives the same packets as the queued one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ComputerProt.h"
#include "EmptyRequest.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "ProtArchive.h"
#include "ProtTypes.h"
#include "RoutedNotification.h"
#include "SessionProt.h"
#include "UIRPCMessages.h"
#include "UserSignOut.h"

namespace {

// The message class a packet of this Pt and Mt carries, or none.
std::unique_ptr<CProtObject> MessageFor(BYTE pt, BYTE mt)
{
    if (pt == PT_UIRPC) {
        switch (mt) {
        case MT_UIRPC_SIGN_IN: return std::make_unique<CUIRPCSignIn>();
        case MT_UIRPC_SIGN_OUT: return std::make_unique<CEmptyRequest>();
        case MT_UIRPC_SIGN_IN_STATUS_CHANGE: return std::make_unique<CUIRPCSignInStatusChange>();
        case MT_UIRPC_SERVER_REQUEST:
        case MT_UIRPC_SERVER_RESPONSE:
        case MT_UIRPC_EVENT: return std::make_unique<CProxiedNetData>();
        }
        return nullptr;
    }
    switch (mt) {
    case MT_COMPUTER_CONNECT: return std::make_unique<CComputerConnect>();
    case MT_COMPUTER_CONNECT_RESPONSE: return std::make_unique<CComputerConnectResponse>();
    case MT_USER_SIGN_IN: return std::make_unique<CUserSignIn>();
    case MT_USER_SIGN_IN_RESPONSE: return std::make_unique<CUserSignInResponse>();
    case MT_USER_SIGN_OUT: return std::make_unique<CUserSignOut>();
    case MT_USER_SIGN_OUT_RESPONSE: return std::make_unique<CSimpleStatusResponse>();
    case MT_PEER_DATA: return std::make_unique<CPeerData>();
    case MT_HANDSHAKE: return std::make_unique<CHandShake>();
    case MT_SWITCH_CHANNEL: return std::make_unique<CSwitchChannel>();
    case MT_ROUTED_NOTIFICATION: return std::make_unique<CRoutedNotification>();
    case MT_BROADCAST_DATA: return std::make_unique<CBroadcastData>();
    case MT_USER_ACL_UPDATE: return std::make_unique<CUserACLUpdate>();
    case MT_SET_COMPUTER_ACL: return std::make_unique<CComputerProt_SetComputerACL>();
    case MT_COMPUTER_CLOSE_NOTIFICATION: return std::make_unique<CComputerCloseNotification>();
    case MT_COMPUTER_OPEN_NOTIFICATION: return std::make_unique<CComputerOpenNotification>();
    case MT_COMPUTER_OPEN_NOTIFICATION_NEW: return std::make_unique<CComputerOpenNotificationNew>();
    }
    return nullptr;
}

// A list's documents are kept as they came, not inflated: never more bytes
// than the input holds, and none unpacks past the documents' limit.
void CheckAclList(CProtList<COMPUTERPROT_ACLENTRY>& list, size_t size)
{
    size_t kept = 0;
    std::string text;
    for (COMPUTERPROT_ACLENTRY* e = list.GetHead(); e; e = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(e)) {
        kept += e->ACL.KeptSize();
        if (SUCCEEDED(e->ACL.Unpack(text)) && text.size() > ACL_DOCUMENT_MAX_BYTES) abort();
    }
    if (kept > size) abort();
}

// What loaded must store again (or be refused cleanly).
void StoreAgain(CProtObject* m, BYTE pt, BYTE mt)
{
    CNetData again;
    again.Pack(pt, mt, m);
}

void LoadEveryMessage(const uint8_t* data, size_t size)
{
    std::unique_ptr<CProtObject> messages[] = {
        std::make_unique<CComputerConnect>(),         std::make_unique<CComputerConnectResponse>(),
        std::make_unique<CUserSignIn>(),              std::make_unique<CUserSignInResponse>(),
        std::make_unique<CSimpleStatusResponse>(),    std::make_unique<CPeerData>(),
        std::make_unique<CHandShake>(),               std::make_unique<CSwitchChannel>(),
        std::make_unique<CRoutedNotification>(),      std::make_unique<CBroadcastData>(),
        std::make_unique<CUserACLUpdate>(),           std::make_unique<CComputerProt_SetComputerACL>(),
        std::make_unique<CComputerCloseNotification>(), std::make_unique<CComputerOpenNotification>(),
        std::make_unique<CComputerOpenNotificationNew>(), std::make_unique<CRoutedNotificationHeader>(),
        std::make_unique<CUIRPCSignIn>(),             std::make_unique<CUIRPCSignInStatusChange>(),
        std::make_unique<CProxiedNetData>(),
    };
    for (auto& m : messages) {
        try {
            CProtArchive archive(data, size);
            m->Serialize(archive);
        } catch (HRESULT) {
            continue; // a refused load is a normal outcome
        }
        if (auto* answer = dynamic_cast<CComputerConnectResponse*>(m.get())) CheckAclList(answer->ACLList, size);
        if (auto* acl = dynamic_cast<CComputerProt_SetComputerACL*>(m.get())) CheckAclList(acl->ACLList, size);
        StoreAgain(m.get(), PT_COMPUTER, MT_PEER_DATA);
    }
    try {
        CProtArchive archive(data, size);
        std::string text;
        archive.ReadPackedString(text);
    } catch (HRESULT) {
    }
}

// A packet handed out must be whole and sound.
void CheckSound(CNetData& packet)
{
    if (packet.CalcHeaderSum() != 0 || packet.CheckBodySum(packet.GetBuffer()) != 0 || packet.Magic != NETDATA_MAGIC ||
        packet.Length > NETDATA_MAX_LENGTH)
        abort();
}

void TakePacket(CNetData& packet)
{
    CheckSound(packet);
    BYTE* wire = packet.GetBuffer();
    if (std::unique_ptr<CProtObject> m = MessageFor(packet.Pt, packet.Mt)) {
        if (packet.Unpack(m.get())) StoreAgain(m.get(), packet.Pt, packet.Mt);
    }
    LoadEveryMessage(wire + NETDATA_HEADER_SIZE, packet.Length);
}

std::vector<BYTE> WireOf(CNetData& packet)
{
    return std::vector<BYTE>(packet.GetBuffer(), packet.GetBuffer() + NETDATA_HEADER_SIZE + packet.Length);
}

// The whole sound packets the datagram is made of, back to back, or none
// when it is not made of them alone.
std::vector<std::vector<BYTE>> WholePackets(const BYTE* datagram, size_t size)
{
    std::vector<std::vector<BYTE>> packets;
    for (size_t at = 0; at < size;) {
        DWORD length = 0;
        if (FAILED(CNetData::CheckWire(datagram + at, static_cast<DWORD>(size - at), &length))) return {};
        packets.emplace_back(datagram + at, datagram + at + NETDATA_HEADER_SIZE + length);
        at += NETDATA_HEADER_SIZE + length;
    }
    return packets;
}

// One datagram through both datagram roads, with the checks above.
void FeedDatagram(CMsgQueue& queued, CMsgQueue& inPlace, const uint8_t* data, size_t n)
{
    std::vector<std::vector<BYTE>> out, taken;
    queued.AppendDatagram(data, static_cast<DWORD>(n));
    CNetData packet;
    while (queued.GetNextPacket(&packet) == 0) {
        CheckSound(packet); // the loaders have the stream road and the raw input
        out.push_back(WireOf(packet));
    }
    std::vector<BYTE> block(data, data + n);
    CNetData view;
    DWORD used = inPlace.TakeInPlace(block.data(), static_cast<DWORD>(n), &view,
                                     [&](CNetData* p) { taken.push_back(WireOf(*p)); });
    if (used < n) inPlace.AppendDatagram(block.data() + used, static_cast<DWORD>(n - used));
    while (inPlace.GetNextPacket(&packet) == 0) taken.push_back(WireOf(packet));
    if (taken != out || inPlace.GetLastSeq() != queued.GetLastSeq()) abort();
    if (queued.GetPartialPacketMark() != 0 || inPlace.GetPartialPacketMark() != 0) abort();
    const uint8_t* from = data;
    for (const std::vector<BYTE>& p : out) {
        size_t rest = static_cast<size_t>(data + n - from);
        const void* at = p.size() <= rest ? memmem(from, rest, p.data(), p.size()) : nullptr;
        if (!at) abort();
        from = static_cast<const uint8_t*>(at) + p.size();
    }
    std::vector<std::vector<BYTE>> whole = WholePackets(data, n);
    if (!whole.empty() && whole != out) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadEveryMessage(data, size);

    CMsgQueue queue(CMsgQueue::MAX_CHUNKS), inPlace(CMsgQueue::MAX_CHUNKS);
    CMsgQueue datagrams(CMsgQueue::MAX_CHUNKS), datagramsInPlace(CMsgQueue::MAX_CHUNKS);
    std::vector<std::vector<BYTE>> queued, taken;
    std::vector<BYTE> block;
    CNetData view;
    size_t at = 0;
    unsigned cut = size ? data[0] : 1;
    while (at < size) {
        // Large blocks too, so that several packets stand in one.
        size_t n = cut % 7 == 0 ? cut % 4001 + 1 : cut % 97 + 1;
        if (n > size - at) n = size - at;
        queue.Append(data + at, static_cast<DWORD>(n));
        cut = cut * 31 + 7;
        CNetData packet;
        while (queue.GetNextPacket(&packet) == 0) {
            TakePacket(packet);
            queued.emplace_back(packet.GetBuffer(), packet.GetBuffer() + NETDATA_HEADER_SIZE + packet.Length);
        }

        block.assign(data + at, data + at + n);
        DWORD used = inPlace.TakeInPlace(block.data(), static_cast<DWORD>(n), &view, [&](CNetData* p) {
            taken.emplace_back(p->GetBuffer(), p->GetBuffer() + NETDATA_HEADER_SIZE + p->Length);
        });
        if (used < n) inPlace.Append(block.data() + used, static_cast<DWORD>(n - used));
        while (inPlace.GetNextPacket(&packet) == 0)
            taken.emplace_back(packet.GetBuffer(), packet.GetBuffer() + NETDATA_HEADER_SIZE + packet.Length);
        if (taken != queued || inPlace.GetLastSeq() != queue.GetLastSeq()) abort();
        FeedDatagram(datagrams, datagramsInPlace, data + at, n);
        at += n;
    }
    return 0;
}
