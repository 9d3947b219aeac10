// The TLS connector on what the far end sends: handshake messages in place of
// the server's (and of the client's, at the answering end), and, after a real
// handshake with the fixed test key below, records and application data cut
// into pieces as a TCP stream delivers them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CryptoModule.h"
#include "FuzzInput.h"
#include "Result.h"
#include "Shared/Crypto/TlsRecorder.h"
#include "OSSLConnector.h"

namespace {

// A test authority and a server certificate for "localhost" it signs (EC P-256,
// valid for a hundred years), with the server's key: test material only.
const char kCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkDCCATWgAwIBAgIUThQDlazhp88cO3f58MaRb9NHLqIwCgYIKoZIzj0EAwIw\n"
    "HDEaMBgGA1UEAwwRQ29ydmFudGlzIEZ1enogQ0EwIBcNMjYxMjEyMjMzNTAxWhgP\n"
    "MjEyNjExMTgyMzM1MDFaMBwxGjAYBgNVBAMMEUNvcnZhbnRpcyBGdXp6IENBMFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEH4tB6iQNrYeGy6rnLnmypNkVbmRpzZCc\n"
    "vrbbLmBBARgi2tTO1r53Ldxgj7cG6hXVJGmHFL/shSs++2srpSH3eqNTMFEwHQYD\n"
    "VR0OBBYEFP2Q5FA3nm3B0NHMxrnhzV3uMx5+MB8GA1UdIwQYMBaAFP2Q5FA3nm3B\n"
    "0NHMxrnhzV3uMx5+MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIh\n"
    "APG8LDamdoMaCQCYoJuTlVbVcrWpvDeA5cmRzHGK6xN9AiEA8Bq025H4Tkn8voYc\n"
    "iQqv9mo8tBKKdCNZTncrdW1djKk=\n"
    "-----END CERTIFICATE-----\n";
const char kServerPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlzCCAT2gAwIBAgIUPPU3iITEFAAqKBzWmA9V+bxGai8wCgYIKoZIzj0EAwIw\n"
    "HDEaMBgGA1UEAwwRQ29ydmFudGlzIEZ1enogQ0EwIBcNMjYxMjEyMjMzNTAyWhgP\n"
    "MjEyNjExMTgyMzM1MDJaMBQxEjAQBgNVBAMMCWxvY2FsaG9zdDBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABEhhmXEElTpFKilg54JEZ4qvErFx/V3JWEmKOptFtjIL\n"
    "TtXBEHkFMMg+FOafwj2cW5Awh83/ryUdEGO+fAzjyICjYzBhMBQGA1UdEQQNMAuC\n"
    "CWxvY2FsaG9zdDAJBgNVHRMEAjAAMB0GA1UdDgQWBBROebIyf7F33VBEWNt+5LyU\n"
    "chAN1zAfBgNVHSMEGDAWgBT9kORQN55twdDRzMa54c1d7jMefjAKBggqhkjOPQQD\n"
    "AgNIADBFAiEAgMXrw8qGcflC4wbm8qHq5iKDLk7iOYSFOXane4Lf/lsCIAtAq/F1\n"
    "ieHBYqHVe+Abk47GjxdkXQCusbA+KFPAqFfZ\n"
    "-----END CERTIFICATE-----\n";
const char kServerKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgc83uR2nGFj7W/733\n"
    "Bw3ZojB++C8qnjk6GySaki+QkxKhRANCAARIYZlxBJU6RSopYOeCRGeKrxKxcf1d\n"
    "yVhJijqbRbYyC07VwRB5BTDIPhTmn8I9nFuQMIfN/68lHRBjvnwM48iA\n"
    "-----END PRIVATE KEY-----\n";

struct Contexts {
    SSL_CTX* client = nullptr;
    SSL_CTX* server = nullptr;
    Contexts()
    {
        std::string ca = WriteScratchFile("ca.pem", reinterpret_cast<const uint8_t*>(kCaPem), sizeof kCaPem - 1);
        std::string cert =
            WriteScratchFile("server.pem", reinterpret_cast<const uint8_t*>(kServerPem), sizeof kServerPem - 1);
        std::string key =
            WriteScratchFile("server.key", reinterpret_cast<const uint8_t*>(kServerKey), sizeof kServerKey - 1);
        if (CryptoModule::Initialize() != S_OK ||
            CryptoModule::CreateClientSSLContext(&client, ca.c_str()) != S_OK ||
            CryptoModule::CreateServerSSLContext(&server, cert.c_str(), key.c_str()) != S_OK)
            abort();
    }
};

Contexts& Tls()
{
    static Contexts* contexts = new Contexts(); // lives to the end of the process
    return *contexts;
}

struct Pair {
    Recorder c, s;
    IOSSLConnector* client = nullptr;
    IOSSLConnector* server = nullptr;
    Pair()
    {
        if (CryptoModule::CreateOSSLConnector(Tls().client, &c, OSSL_ROLE_CLIENT, &client) != S_OK ||
            CryptoModule::CreateOSSLConnector(Tls().server, &s, OSSL_ROLE_SERVER, &server) != S_OK ||
            client->SetPeerName("localhost") != S_OK)
            abort();
    }
    ~Pair()
    {
        CryptoModule::ReleaseOSSLConnector(&client);
        CryptoModule::ReleaseOSSLConnector(&server);
    }
    void Handshake()
    {
        if (client->Connect() != S_OK) abort();
        for (int i = 0; i < 20 && (!c.wire.empty() || !s.wire.empty()); ++i) {
            if (!c.wire.empty()) Feed(server, c.Take());
            if (!s.wire.empty()) Feed(client, s.Take());
        }
        if (c.connects != 1 || s.connects != 1) abort();
    }
};

// Feeds bytes to a connector in pieces; stops once it has shut the link.
void FeedInPieces(IOSSLConnector* to, Recorder& link, const std::string& bytes, unsigned seed)
{
    ForEachPiece(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), seed, 97,
                 [&](const uint8_t* piece, size_t n) {
                     to->Decrypt(piece, n);
                     if (link.shutdowns > 1) abort(); // the end of a link is reported once
                     return link.shutdowns == 0;
                 });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    const BYTE mode = in.Byte();
    const unsigned seed = in.Byte();
    const std::string rest = in.RestString();
    Pair pair;
    switch (mode % 4) {
    case 0: // the server's side of the handshake
        if (pair.client->Connect() != S_OK) abort();
        FeedInPieces(pair.client, pair.c, rest, seed);
        break;
    case 1: // a client's side of the handshake, at the answering end
        FeedInPieces(pair.server, pair.s, rest, seed);
        break;
    case 2: // records after the handshake
        pair.Handshake();
        FeedInPieces(pair.client, pair.c, rest, seed);
        break;
    case 3: { // application data, its records split and joined anyhow
        pair.Handshake();
        if (!rest.empty() && pair.server->Encrypt(reinterpret_cast<const BYTE*>(rest.data()), rest.size()) != S_OK)
            abort();
        FeedInPieces(pair.client, pair.c, pair.s.Take(), seed);
        if (pair.c.plain != rest) abort();
        break;
    }
    }
    return 0;
}
