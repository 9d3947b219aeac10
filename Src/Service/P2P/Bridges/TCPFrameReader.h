// CTCPFrameReader: cuts the byte stream of one TCP bridge socket into frames.
//
// Wire format, both directions: a DWORD payload length (little-endian), then
// that many payload bytes; each payload is one transport chunk. Lengths 0 to
// the reader's limit (1400) are accepted; a longer one is a protocol error and
// ends the connection. TCP may cut anywhere, so a length prefix or a payload
// split over reads is carried over to the next Feed; a read may also hold
// several frames, delivered in order.
//
// The connector's first frame is the hello: length 4, "foo" and a NUL.
//
// Owner: the TCP bridge, one reader per candidate socket until the data socket
// is chosen (bytes of one socket never continue another's frame). Main thread
// only; no lock.
#pragma once

#include <cstring>
#include <memory>
#include <new>

#include "Result.h"
#include "Types.h"

constexpr DWORD TCP_FRAME_PREFIX_SIZE = 4;
constexpr DWORD TCP_FRAME_MAX_PAYLOAD = 1400;

// The little-endian length prefix at p.
inline DWORD GetTcpFramePrefix(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// Writes the little-endian length prefix of a frame.
inline void PutTcpFramePrefix(BYTE prefix[TCP_FRAME_PREFIX_SIZE], DWORD length)
{
    prefix[0] = static_cast<BYTE>(length);
    prefix[1] = static_cast<BYTE>(length >> 8);
    prefix[2] = static_cast<BYTE>(length >> 16);
    prefix[3] = static_cast<BYTE>(length >> 24);
}

// The hello the connector sends first: length 4, "foo" and a NUL.
constexpr BYTE TCP_HELLO_PAYLOAD[4] = {'f', 'o', 'o', 0};

// TRUE when a frame is the peer's hello: the bytes before its first NUL are
// exactly "foo". A frame without a NUL, or an empty one, is no hello.
BOOL IsTcpHelloFrame(const BYTE* payload, size_t length);

// What the first bytes of a connection (peeked, not read) say of its hello:
// Whole when they hold a hello's length prefix and its "foo" and NUL (the
// rest of a longer hello follows in the stream), Partial while what came so
// far may still be one, None otherwise.
enum class ETcpHelloPeek { None, Partial, Whole };
ETcpHelloPeek TcpHelloPeek(const BYTE* bytes, size_t length);
constexpr size_t TCP_HELLO_PEEK_SIZE = TCP_FRAME_PREFIX_SIZE + sizeof TCP_HELLO_PAYLOAD;

// What the first bytes of a connection to a listener (peeked, not read) show
// of its proof: its hello and, when the listener has a set-up token, the frame
// right after it, which must be the peer's nonce carrying that token (the
// same steps as TcpCandidateStep below, on bytes not yet read).
//   NoHello  its first frame is no hello
//   Pending  too few bytes yet to tell
//   Hello    a hello, the frame after it still to come: it receives at its
//            address, and that is all
//   Proven   a hello and the token behind it, or a hello where no token is
//            needed: the peer
//   Refuted  a hello, then a frame that is no proof
enum class ETcpPeekProof { NoHello, Pending, Hello, Proven, Refuted };
// Bytes to peek to see both frames, at most.
constexpr size_t TCP_PROOF_PEEK_SIZE = 2 * (TCP_FRAME_PREFIX_SIZE + TCP_FRAME_MAX_PAYLOAD);
// proof as for TcpCandidateStep.
template <class Proof>
ETcpPeekProof TcpPeekProof(const BYTE* bytes, size_t length, Proof&& proof);

// What a bridge does with one frame of a candidate connection that is not the
// data socket yet. Before its hello nothing counts (Ignore). The hello makes a
// connector's candidate, or a listener's when there is no set-up token to
// prove, the data socket (Choose); a listener that needs the proof waits for
// the next frame (HelloSeen), which must be the peer's nonce: it makes the
// candidate the data socket with that frame as its first data
// (ChooseWithFrame), anything else drops the candidate alone (Drop).
enum class ETcpCandidateStep { Ignore, HelloSeen, Choose, ChooseWithFrame, Drop };

// proof (const BYTE* chunk, size_t length) -> HRESULT is the owner's nonce
// check: S_OK proven, S_FALSE no proof needed (asked with a null chunk), a
// failure no proof.
template <class Proof>
ETcpCandidateStep TcpCandidateStep(bool helloSeen, bool listener, const BYTE* payload, size_t length, Proof&& proof)
{
    if (!helloSeen) {
        if (!IsTcpHelloFrame(payload, length)) return ETcpCandidateStep::Ignore;
        if (!listener || proof(nullptr, 0) == S_FALSE) return ETcpCandidateStep::Choose;
        return ETcpCandidateStep::HelloSeen;
    }
    return FAILED(proof(payload, length)) ? ETcpCandidateStep::Drop : ETcpCandidateStep::ChooseWithFrame;
}

template <class Proof>
ETcpPeekProof TcpPeekProof(const BYTE* bytes, size_t length, Proof&& proof)
{
    switch (TcpHelloPeek(bytes, length)) {
    case ETcpHelloPeek::None: return ETcpPeekProof::NoHello;
    case ETcpHelloPeek::Partial: return ETcpPeekProof::Pending;
    case ETcpHelloPeek::Whole: break;
    }
    if (proof(nullptr, 0) == S_FALSE) return ETcpPeekProof::Proven;
    // The hello is whole from here on (its length is within the limit); the
    // frame after it starts behind the rest of it.
    const size_t next = TCP_FRAME_PREFIX_SIZE + GetTcpFramePrefix(bytes);
    if (length < next + TCP_FRAME_PREFIX_SIZE) return ETcpPeekProof::Hello;
    const DWORD frame = GetTcpFramePrefix(bytes + next);
    if (frame > TCP_FRAME_MAX_PAYLOAD) return ETcpPeekProof::Refuted;
    if (length - next - TCP_FRAME_PREFIX_SIZE < frame) return ETcpPeekProof::Hello;
    return FAILED(proof(bytes + next + TCP_FRAME_PREFIX_SIZE, frame)) ? ETcpPeekProof::Refuted
                                                                       : ETcpPeekProof::Proven;
}

class CTCPFrameReader {
public:
    explicit CTCPFrameReader(DWORD maxPayload = TCP_FRAME_MAX_PAYLOAD) : m_maxPayload(maxPayload) {}
    CTCPFrameReader(const CTCPFrameReader&) = delete;
    CTCPFrameReader& operator=(const CTCPFrameReader&) = delete;

    // Walks [data, data + size) frame by frame and calls
    //     bool onFrame (const BYTE* payload, DWORD length)
    // for every complete frame; onFrame returns false to stop the walk (the
    // bytes after that frame are dropped: the caller gave the socket away or
    // closed it). A frame that lies whole in the read is handed out from the
    // read itself, without a copy.
    // S_OK; E_BRIDGE_FRAME_TOO_LONG for a length above the limit and
    // E_BRIDGE_FRAME_NO_MEMORY when the assembly buffer cannot grow: the
    // stream is unusable from there and the caller closes it.
    template <class OnFrame>
    HRESULT Feed(const BYTE* data, size_t size, OnFrame&& onFrame);

    // Forgets a partly assembled frame.
    void Reset()
    {
        m_expected = 0;
        m_collected = 0;
        m_lengthKnown = false;
    }

    // Bytes of the current frame (or of its split prefix) held so far.
    DWORD GetCollected() const { return m_collected; }
    BOOL IsLengthKnown() const { return m_lengthKnown; }

private:
    // Grows the assembly buffer to exactly capacity bytes.
    bool _Reserve(DWORD capacity)
    {
        if (capacity <= m_capacity) return true;
        std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[capacity]);
        if (!grown) return false;
        m_buffer = std::move(grown);
        m_capacity = capacity;
        return true;
    }

    // Moves up to (total - collected) bytes of the read into the buffer.
    bool _Gather(DWORD total, const BYTE** data, size_t* size)
    {
        if (!_Reserve(total)) return false;
        DWORD take = total - m_collected;
        if (take > *size) take = static_cast<DWORD>(*size);
        memcpy(m_buffer.get() + m_collected, *data, take);
        m_collected += take;
        *data += take;
        *size -= take;
        return true;
    }

    const DWORD m_maxPayload;
    std::unique_ptr<BYTE[]> m_buffer; // assembly of the current frame; only grows
    DWORD m_capacity = 0;
    DWORD m_expected = 0;   // payload length of the frame being assembled
    DWORD m_collected = 0;  // bytes of it (or of a split prefix) held
    bool m_lengthKnown = false;
};

template <class OnFrame>
HRESULT CTCPFrameReader::Feed(const BYTE* data, size_t size, OnFrame&& onFrame)
{
    while (size > 0) {
        if (!m_lengthKnown) {
            const BYTE* prefix = data;
            if (m_collected > 0 || size < TCP_FRAME_PREFIX_SIZE) {
                // A prefix split over reads: gather it in the buffer.
                if (!_Gather(TCP_FRAME_PREFIX_SIZE, &data, &size)) return E_BRIDGE_FRAME_NO_MEMORY;
                if (m_collected < TCP_FRAME_PREFIX_SIZE) return S_OK;
                prefix = m_buffer.get();
            } else {
                data += TCP_FRAME_PREFIX_SIZE;
                size -= TCP_FRAME_PREFIX_SIZE;
            }
            DWORD length = GetTcpFramePrefix(prefix);
            if (length > m_maxPayload) return E_BRIDGE_FRAME_TOO_LONG;
            m_expected = length;
            m_collected = 0;
            m_lengthKnown = true;
        }

        if (m_collected == 0 && size >= m_expected) {
            // The whole payload is in this read: hand it out in place.
            const BYTE* payload = data;
            DWORD length = m_expected;
            data += length;
            size -= length;
            Reset();
            if (!onFrame(payload, length)) return S_OK;
            continue;
        }

        if (!_Gather(m_expected, &data, &size)) return E_BRIDGE_FRAME_NO_MEMORY;
        if (m_collected < m_expected) return S_OK;
        DWORD length = m_expected;
        Reset();
        if (!onFrame(m_buffer.get(), length)) return S_OK;
    }
    return S_OK;
}
