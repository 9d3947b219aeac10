// Every result code of the system, by family. An HRESULT is negative on failure.
// HResultToText (Result.cpp) turns a code into a short text for trace lines.
#pragma once

#include "Types.h"

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define CV_HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))

// ---- generic -----------------------------------------------------------------
constexpr HRESULT S_OK = 0;                          // success
constexpr HRESULT S_FALSE = 1;                       // success, nothing to do
constexpr HRESULT E_NOTIMPL = CV_HR(0x80000001);     // not implemented
constexpr HRESULT E_OUTOFMEMORY = CV_HR(0x80000002); // allocation failed
constexpr HRESULT E_INVALIDARG = CV_HR(0x80000003);  // bad argument
constexpr HRESULT E_NOINTERFACE = CV_HR(0x80000004); // QueryInterface refused
constexpr HRESULT E_POINTER = CV_HR(0x80000005);     // null pointer argument
constexpr HRESULT E_FAIL = CV_HR(0x80000008);        // unspecified failure
constexpr HRESULT E_PENDING = CV_HR(0x8000000A);     // completes later
constexpr HRESULT E_UNEXPECTED = CV_HR(0x8000FFFF);  // called in the wrong state
constexpr HRESULT E_ABORT = CV_HR(0x80004004);       // cancelled by the user (Ctrl-C)
constexpr HRESULT CO_E_CLASSSTRING = CV_HR(0x800401F3); // malformed GUID text

// ---- operating system ----------------------------------------------------------
// errno as 0x8007xxxx (E_FAIL when errno is 0); pthread errors as 0x8081DAxx.
inline HRESULT HRESULT_FROM_ERRNO(int err)
{
    return err == 0 ? E_FAIL : CV_HR(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}
inline HRESULT HRESULT_FROM_PTHREAD(int err)
{
    return CV_HR(0x8081DA00u | (static_cast<uint32_t>(err) & 0xFFu));
}
constexpr HRESULT E_SOCKET_BADF = CV_HR(0x80070009);       // no connection (EBADF)
constexpr HRESULT E_SOCKET_NOSERVER = CV_HR(0x80070068);   // no server socket
constexpr HRESULT E_SOCKET_NOBUFS = CV_HR(0x80070069);     // the link's send queue is full (ENOBUFS)
constexpr HRESULT E_SOCKET_NOTCONN = CV_HR(0x8007006B);    // link not connected (ENOTCONN)
constexpr HRESULT E_SOCKET_SHUTDOWN = CV_HR(0x8007006C);   // peer closed the stream in order (ESHUTDOWN)
constexpr HRESULT E_BRIDGE_FRAME_NO_MEMORY = CV_HR(0x80070008); // TCP bridge: no memory to assemble a frame
constexpr HRESULT E_BRIDGE_FRAME_TOO_LONG = CV_HR(0x80072B0E);  // TCP bridge: frame longer than 1400 bytes

// ---- the service's own (0x8081xxxx) --------------------------------------------
constexpr HRESULT E_NO_HARDWARE_ID = CV_HR(0x80810002);    // no hardware identifier: start refused
constexpr HRESULT E_REQUEST_TIMEOUT = CV_HR(0x80810005);   // request not answered in time
constexpr HRESULT E_REQUEST_RESET = CV_HR(0x80810006);     // request reset (link lost, shut-down)
constexpr HRESULT E_QUEUE_CLOSED = CV_HR(0x80810008);      // work queue closed
constexpr HRESULT E_SSL_HANDSHAKE = CV_HR(0x8081000C);     // TLS handshake failed
constexpr HRESULT E_PEER_CLOSED = CV_HR(0x8081000D);       // peer closed
constexpr HRESULT E_P2P_SETUP_TIMEOUT = CV_HR(0x8081000E); // P2P set-up time-out
constexpr HRESULT E_PROXY_NEGOTIATION = CV_HR(0x8081000F); // outbound proxy negotiation failed
constexpr HRESULT E_QUEUE_EMPTY = CV_HR(0x80810016);       // work queue empty
constexpr HRESULT E_SERVER_BAD_ANSWER = CV_HR(0x80810020); // server's answer unusable (bad address or netmask)
constexpr HRESULT E_INPUT_ENDED = CV_HR(0x80810021);       // console: standard input ended before the answer
constexpr HRESULT E_TUNNEL_IDLE = CV_HR(0x80810998);       // peer socket idle limit
constexpr HRESULT E_P2P_CONNECT_FAILED = CV_HR(0x80810999); // no direct connection this time: tried again later
constexpr HRESULT E_P2P_BUSY = CV_HR(0x8081099A);           // as many direct attempts run as allowed: later
constexpr HRESULT E_DB_NO_STATEMENT = CV_HR(0x8081DB80);   // console cache: no statement, not the transaction holder, bad read argument
constexpr HRESULT E_DB_BAD_ARGUMENT = CV_HR(0x8081DB81);   // console cache: bad argument or no database handle

// ---- P2P transport (0x8200xxxx) -------------------------------------------------
constexpr HRESULT CHUNK_OUT_OF_ORDER = CV_HR(0x82000001);       // chunk starts beyond the write position
constexpr HRESULT P2P_E_BLOB_NOT_FOUND = CV_HR(0x82000002);     // blob not in the outgoing queue
constexpr HRESULT P2P_E_NO_DATA = CV_HR(0x82000003);            // nothing to send on that bridge
constexpr HRESULT P2P_E_NO_BRIDGE = CV_HR(0x82000006);          // bridge unknown or none of that kind
constexpr HRESULT P2P_E_BAD_OFFSET = CV_HR(0x82000007);         // offset beyond the blob's size
constexpr HRESULT P2P_E_RECEIVE_CANCELLED = CV_HR(0x8200000D);  // sender cancelled the blob
constexpr HRESULT P2P_E_CONNECTION_RESET = CV_HR(0x8200000E);   // data before the nonce, failed sends
constexpr HRESULT P2P_E_RECEIVE_FAILED = CV_HR(0x8200000F);     // receives failed by the session
constexpr HRESULT P2P_E_TRANSPORT_FAILURE = CV_HR(0x82000015);  // peer silent after the RAK rounds
constexpr HRESULT P2P_E_NONCE_MISMATCH = CV_HR(0x82000016);     // bridge's setup token differs
constexpr HRESULT P2P_E_TIMEOUT = CV_HR(0x82000020);            // blob not completed in time

// ---- families built from a sub-code ----------------------------------------------
// 0x8081DExx crypto library, 0x8081DCxx SOAP status, 0x8081DDxx web-service result,
// 0x8081DBxx database, 0x8082xxxx refusal by the server, 0x8200xxxx P2P transport.
inline HRESULT HRESULT_FROM_OPENSSL(unsigned long err) { return CV_HR(0x8081DE00u | (err & 0xFFu)); }
inline HRESULT HRESULT_FROM_SOAP(int status) { return CV_HR(0x8081DC00u | (static_cast<uint32_t>(status) & 0xFFu)); }
inline HRESULT HRESULT_FROM_WSRESULT(int result) { return CV_HR(0x8081DD00u | (static_cast<uint32_t>(result) & 0xFFu)); }
inline HRESULT HRESULT_FROM_SERVER(uint32_t status) { return CV_HR(0x80820000u | (status & 0xFFFFu)); }

// Short text for a trace line: the family and, where known, the code's meaning.
const char* HResultToText(HRESULT hr);
