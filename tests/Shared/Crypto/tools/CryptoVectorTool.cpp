// Line-driven front end of CCryptoSession and the credential scrambler for the
// independent Python check (crypto_check.py). Reads one command per line on
// standard input and answers one line: "OK [hex]" or "ERR <hresult>".
//
// At start it makes a session and prints "RSAPUB <hex DER>" and "DHPUB <text>".
//   PEERDH <text>                 ComputeSessionKey
//   PEERRSA <hex>                 SetPeerRSAPubKey
//   ENC <hex frame>               EncryptPayload        -> OK <hex payload>
//   DEC <hex payload>             DecryptPayload        -> OK <hex frame>
//   DECZ <hex payload>            DecryptCompressedPayload
//   SIGNPRI <hex data>            RSASignWithPriKey (own key)
//   VERPUB <hex data> <hex sig>   RSAVeriWithPubKey (peer key)
//   SIGNPUB <hex data>            RSASignWithPubKey (peer key)
//   VERPRI <hex data> <hex sig>   RSAVeriWithPriKey (own key)
//   SCRAMBLE <hex key> <hex data> CStreamXOR256_1 forward transform
//   UNSCRAMBLE <hex key> <hex data>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CryptoSession.h"
#include "Result.h"
#include "StreamXOR256.h"

namespace {

std::string Hex(const BYTE* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool Unhex(const std::string& s, std::vector<BYTE>& out)
{
    out.clear();
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out.push_back(static_cast<BYTE>(v));
    }
    return true;
}

void Answer(HRESULT hr, const std::string& hex = std::string())
{
    if (hr == S_OK)
        std::cout << "OK" << (hex.empty() ? "" : " ") << hex << std::endl;
    else
        std::cout << "ERR " << std::hex << static_cast<DWORD>(hr) << std::dec << std::endl;
}

} // namespace

int main()
{
    CCryptoSession session;
    if (session.Initialize() != S_OK) return 1;
    std::cout << "RSAPUB " << Hex(session.OwnRSAPubKey().Data(), session.OwnRSAPubKey().Length()) << "\n";
    std::cout << "DHPUB " << reinterpret_cast<const char*>(session.OwnDHPubKey().Data()) << std::endl;
    const char* pri = reinterpret_cast<const char*>(session.OwnRSAPriKey().Data());
    const int priLength = session.OwnRSAPriKey().Length();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a1, a2;
        in >> cmd >> a1 >> a2;
        std::vector<BYTE> x, y;
        if (cmd == "QUIT") break;
        if (cmd == "PEERDH") {
            Answer(session.ComputeSessionKey(a1.c_str()));
            continue;
        }
        if (!Unhex(a1, x) || !Unhex(a2, y)) {
            Answer(E_INVALIDARG);
            continue;
        }
        const char* peer = reinterpret_cast<const char*>(session.PeerRSAPubKey().Data());
        const int peerLength = session.PeerRSAPubKey().Length();
        std::vector<BYTE> out(4096);
        if (cmd == "PEERRSA") {
            Answer(session.SetPeerRSAPubKey(x.data(), static_cast<int>(x.size())));
        } else if (cmd == "ENC" || cmd == "DEC" || cmd == "DECZ") {
            DWORD n = 0;
            DWORD len = static_cast<DWORD>(x.size());
            HRESULT hr = cmd == "ENC"   ? session.EncryptPayload(x.data(), len, out.data(), 4096, &n)
                         : cmd == "DEC" ? session.DecryptPayload(x.data(), len, out.data(), 1500, &n)
                                        : session.DecryptCompressedPayload(x.data(), len, out.data(), 1500, &n);
            Answer(hr, hr == S_OK ? Hex(out.data(), n) : std::string());
        } else if (cmd == "SIGNPRI" || cmd == "SIGNPUB") {
            int n = 4096;
            char* sig = reinterpret_cast<char*>(out.data());
            HRESULT hr = cmd == "SIGNPRI"
                             ? session.RSASignWithPriKey(pri, priLength, x.data(), static_cast<int>(x.size()), sig, &n)
                             : session.RSASignWithPubKey(peer, peerLength, x.data(), static_cast<int>(x.size()), sig, &n);
            Answer(hr, hr == S_OK ? Hex(out.data(), static_cast<size_t>(n)) : std::string());
        } else if (cmd == "VERPUB" || cmd == "VERPRI") {
            int n = static_cast<int>(y.size());
            const char* sig = reinterpret_cast<const char*>(y.data());
            Answer(cmd == "VERPUB"
                       ? session.RSAVeriWithPubKey(peer, peerLength, x.data(), static_cast<int>(x.size()), sig, &n)
                       : session.RSAVeriWithPriKey(pri, priLength, x.data(), static_cast<int>(x.size()), sig, &n));
        } else if (cmd == "SCRAMBLE" || cmd == "UNSCRAMBLE") {
            CStreamXOR256_1 scrambler;
            scrambler.SetKey(std::string(x.begin(), x.end()));
            std::string plain(y.begin(), y.end()), result;
            BOOL ok = cmd == "SCRAMBLE" ? scrambler.Encrypt(plain, result) : scrambler.Decrypt(plain, result);
            Answer(ok ? S_OK : E_FAIL, Hex(reinterpret_cast<const BYTE*>(result.data()), result.size()));
        } else {
            Answer(E_NOTIMPL);
        }
    }
    return 0;
}
