// A test certificate authority made at test time (EC P-256, quick), a server
// certificate it signs for "localhost" and 127.0.0.1, and a second, unrelated
// authority; all as PEM files in a temporary folder removed afterwards.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace nettest {

// Creates, when constructed, a temporary folder holding three PEM certificates and one private key
// for TLS tests, and deletes the folder when destroyed. MakeCert builds each certificate from a
// fresh P-256 key: two self-signed authorities, and one server certificate signed by the first
// authority, whose alternative names are localhost and 127.0.0.1. AddExt attaches each extension
// with the issuer as context, so key identifiers can be filled in. The accessors only append a
// file name to the folder, so their paths are good only while the object lives.
class TestCerts {
public:
    TestCerts()
    {
        char tmpl[] = "/tmp/cvnet-certs-XXXXXX";
        // mkdtemp fills in the XXXXXX inside tmpl and returns that buffer; m_dir copies it before
        // tmpl leaves scope.
        m_dir = mkdtemp(tmpl);
        EVP_PKEY* caKey = NewKey();
        // Self-signed: the authority's own key signs it, and its subject is also its issuer.
        X509* ca = MakeCert(caKey, nullptr, caKey, "Corvantis Test CA", true, nullptr);
        EVP_PKEY* key = NewKey();
        X509* server = MakeCert(key, ca, caKey, "localhost", false, "DNS:localhost,IP:127.0.0.1");
        EVP_PKEY* otherKey = NewKey();
        X509* other = MakeCert(otherKey, nullptr, otherKey, "Unrelated Test CA", true, nullptr);
        WriteCert(CaFile(), ca);
        WriteCert(CertFile(), server);
        WriteCert(OtherCaFile(), other);
        FILE* f = fopen(KeyFile().c_str(), "w");
        // Written with no cipher or passphrase, so the server context can load it without a
        // password prompt.
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(ca);
        X509_free(server);
        X509_free(other);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(key);
        EVP_PKEY_free(otherKey);
    }
    ~TestCerts()
    {
        std::error_code ec;
        // The error_code overload stops a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    std::string OtherCaFile() const { return m_dir + "/other-ca.pem"; }
    std::string CertFile() const { return m_dir + "/server.pem"; }
    std::string KeyFile() const { return m_dir + "/server.key"; }

private:
    static EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

    static void AddExt(X509* cert, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // With no issuer, the certificate stands in as its own issuer, which is what a self-signed
        // authority needs.
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static X509* MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, bool isCa, const char* san)
    {
        // Shared by every TestCerts in the process: the first object issues serials 1 to 3, the
        // next 4 to 6.
        static long serial = 1;
        X509* c = X509_new();
        // The value 2 means X.509 v3, the version that carries extensions.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        // Valid from one hour ago to one day ahead, so small clock differences do not reject it.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
        X509_set_pubkey(c, key);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
        if (isCa) {
            AddExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
            AddExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
            AddExt(c, issuer, NID_subject_key_identifier, "hash");
        } else {
            AddExt(c, issuer, NID_basic_constraints, "CA:FALSE");
            AddExt(c, issuer, NID_ext_key_usage, "serverAuth");
            AddExt(c, issuer, NID_subject_alt_name, san);
            // keyid copies the issuer's subject key identifier, the one made from "hash" for the
            // authority.
            AddExt(c, issuer, NID_authority_key_identifier, "keyid");
        }
        // Signing comes last because the signature covers every field and extension set above.
        X509_sign(c, issuerKey, EVP_sha256());
        return c;
    }

    static void WriteCert(const std::string& path, X509* cert)
    {
        FILE* f = fopen(path.c_str(), "w");
        PEM_write_X509(f, cert);
        fclose(f);
    }

    std::string m_dir;
};

} // namespace nettest
