// The TCP bridge's framing: length prefixes cut anywhere by TCP, several frames
// per read, the 1400-byte limit and the hello rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TCPFrameReader.h"

namespace {

typedef std::vector<BYTE> Bytes;

// Builds one frame: a TCP_FRAME_PREFIX_SIZE prefix written by PutTcpFramePrefix, then length bytes
// counting up from fill and wrapping through the BYTE cast. For example, Frame(5, 0x80) carries 80
// 81 82 83 84, and Frame(1400, 3) wraps several times.
Bytes Frame(DWORD length, BYTE fill)
{
    Bytes out(TCP_FRAME_PREFIX_SIZE);
    PutTcpFramePrefix(out.data(), length);
    for (DWORD i = 0; i < length; ++i) out.push_back(static_cast<BYTE>(fill + i));
    return out;
}

// Joins frames in order into one stream, so a single read can hold several of them.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Strips the prefix, leaving exactly what the reader should pass to its handler for that frame.
Bytes Payload(const Bytes& frame) { return Bytes(frame.begin() + TCP_FRAME_PREFIX_SIZE, frame.end()); }

struct FrameCase {
    const char* name;
    Bytes stream;
    // Each listed read must return S_OK, because only the final Feed's result is checked against
    // hr.
    std::vector<size_t> reads; // sizes of the reads; the rest in one last read
    std::vector<Bytes> frames; // payloads expected, in order
    HRESULT hr;                // result of the last Feed
};

TEST(TCPFrameReader, TableOfStreams)
{
    // The four frames cover the normal size, a small frame, the zero-length frame and the
    // 1400-byte limit.
    const Bytes a = Frame(48, 0x10), b = Frame(5, 0x80), empty = Frame(0, 0), max = Frame(1400, 3);
    const Bytes tooLong = Frame(1401, 0);
    // Only a prefix with every bit set and no payload, so the refusal has to come from the length
    // alone, without waiting for data.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF};
    const FrameCase cases[] = {
        {"one frame, one read", a, {}, {Payload(a)}, S_OK},
        {"prefix split 1/3", a, {1}, {Payload(a)}, S_OK},
        {"prefix split 2/2", a, {2}, {Payload(a)}, S_OK},
        {"prefix split 3/1", a, {3}, {Payload(a)}, S_OK},
        {"prefix split 1/1/1/1", a, {1, 1, 1, 1}, {Payload(a)}, S_OK},
        {"prefix split after a whole frame", Cat({b, a}), {b.size() + 2}, {Payload(b), Payload(a)}, S_OK},
        {"payload split", a, {10, 7}, {Payload(a)}, S_OK},
        {"payload and next prefix in one read", Cat({a, b}), {20, 30}, {Payload(a), Payload(b)}, S_OK},
        {"several frames in one read", Cat({a, b, empty, a}), {}, {Payload(a), Payload(b), Bytes(), Payload(a)}, S_OK},
        {"empty frame", empty, {}, {Bytes()}, S_OK},
        {"1400 accepted", max, {}, {Payload(max)}, S_OK},
        {"1400 in pieces", max, {700, 1, 2}, {Payload(max)}, S_OK},
        {"1401 refused after a good frame", Cat({b, tooLong}), {}, {Payload(b)}, E_BRIDGE_FRAME_TOO_LONG},
        {"1401 refused with a split prefix", tooLong, {2}, {}, E_BRIDGE_FRAME_TOO_LONG},
        {"length 0xFFFFFFFF refused", huge, {}, {}, E_BRIDGE_FRAME_TOO_LONG},
        {"incomplete payload waits", Bytes(a.begin(), a.end() - 1), {}, {}, S_OK},
    };
    // Each case gets a fresh reader, so no part frame leaks from one case into the next.
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTCPFrameReader reader;
        std::vector<Bytes> got;
        // Copies each payload, because the pointer is only used inside the call, and returns true
        // so the walk carries on through the read.
        auto take = [&](const BYTE* p, DWORD n) {
            got.emplace_back(p, p + n);
            return true;
        };
        size_t at = 0;
        HRESULT hr = S_OK;
        for (size_t n : c.reads) {
            hr = reader.Feed(c.stream.data() + at, n, take);
            ASSERT_EQ(hr, S_OK);
            at += n;
        }
        hr = reader.Feed(c.stream.data() + at, c.stream.size() - at, take);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(got, c.frames);
    }
}

TEST(TCPFrameReader, ByteByByteDeliversEveryFrame)
{
    // Feeding one byte at a time splits every prefix and payload at every possible point,
    // including the empty and 1400-byte frames.
    const Bytes stream = Cat({Frame(3, 1), Frame(0, 0), Frame(1400, 9), Frame(48, 2)});
    CTCPFrameReader reader;
    std::vector<DWORD> lengths;
    for (BYTE byte : stream)
        ASSERT_EQ(reader.Feed(&byte, 1, [&](const BYTE*, DWORD n) {
            lengths.push_back(n);
            return true;
        }),
                  S_OK);
    EXPECT_EQ(lengths, (std::vector<DWORD>{3, 0, 1400, 48}));
    // After the last byte the reader holds no part frame and is waiting for a new prefix.
    EXPECT_EQ(reader.GetCollected(), 0u);
    EXPECT_FALSE(reader.IsLengthKnown());
}

// A frame handler that gives the socket away stops the walk: what follows in
// the read is no longer this reader's to deliver.
TEST(TCPFrameReader, HandlerStopsTheWalk)
{
    const Bytes stream = Cat({Frame(4, 1), Frame(4, 2), Frame(4, 3)});
    CTCPFrameReader reader;
    int calls = 0;
    // Feed still succeeds when the handler stops it. Only the first of the three frames is
    // delivered, and the other two are left undelivered.
    EXPECT_EQ(reader.Feed(stream.data(), stream.size(),
                          [&](const BYTE*, DWORD) {
                              ++calls;
                              return false;
                          }),
              S_OK);
    EXPECT_EQ(calls, 1);
}

TEST(TCPFrameReader, ResetForgetsAPartFrame)
{
    const Bytes a = Frame(10, 1);
    CTCPFrameReader reader;
    int calls = 0;
    auto take = [&](const BYTE*, DWORD) {
        ++calls;
        return true;
    };
    // Six bytes leave the reader partway through the frame.
    ASSERT_EQ(reader.Feed(a.data(), 6, take), S_OK);
    // Without Reset, the second Feed's bytes would first be taken as the rest of the frame already
    // started.
    reader.Reset();
    ASSERT_EQ(reader.Feed(a.data(), a.size(), take), S_OK);
    EXPECT_EQ(calls, 1);
}

// A hello is exactly "foo" followed by a NUL, matched case-sensitively. Any bytes may follow the
// NUL.
TEST(TCPFrameReader, HelloRule)
{
    struct {
        const char* name;
        std::string payload;
        BOOL hello;
    } cases[] = {
        {"foo and NUL", std::string("foo\0", 4), TRUE},
        {"foo, NUL and more", std::string("foo\0bar", 7), TRUE},
        {"foo without NUL", "foo", FALSE},
        {"empty", "", FALSE},
        {"NUL only", std::string("\0", 1), FALSE},
        {"fo and NUL", std::string("fo\0\0", 4), FALSE},
        {"fooo and NUL", std::string("fooo\0", 5), FALSE},
        {"FOO and NUL", std::string("FOO\0", 4), FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsTcpHelloFrame(reinterpret_cast<const BYTE*>(c.payload.data()), c.payload.size()), c.hello);
    }
    // The shared constant must pass the rule itself, so what is sent and what is checked stay in
    // step.
    EXPECT_TRUE(IsTcpHelloFrame(TCP_HELLO_PAYLOAD, sizeof TCP_HELLO_PAYLOAD));
}

} // namespace
