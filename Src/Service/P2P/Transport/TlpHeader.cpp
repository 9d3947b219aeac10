#include "TlpHeader.h"

void PackTlpHeader(const TLPHEADER& h, BYTE* out)
{
    StoreLe32(out + 0, h.sessionId);
    StoreLe32(out + 4, h.blobId);
    StoreLe64(out + 8, h.offset);
    StoreLe64(out + 16, h.size);
    StoreLe32(out + 24, h.payloadLength);
    StoreLe32(out + 28, h.flags);
    StoreLe32(out + 32, h.wordA);
    StoreLe32(out + 36, h.wordB);
    StoreLe64(out + 40, h.wordC);
}

void UnpackTlpHeader(const BYTE* in, TLPHEADER* h)
{
    h->sessionId = LoadLe32(in + 0);
    h->blobId = LoadLe32(in + 4);
    h->offset = LoadLe64(in + 8);
    h->size = LoadLe64(in + 16);
    h->payloadLength = LoadLe32(in + 24);
    h->flags = LoadLe32(in + 28);
    h->wordA = LoadLe32(in + 32);
    h->wordB = LoadLe32(in + 36);
    h->wordC = LoadLe64(in + 40);
}

// The GUID's in-memory layout: Data1, Data2 and Data3 little-endian, then the
// eight bytes of Data4.
void SetNonceToken(TLPHEADER* h, const GUID& token)
{
    h->wordA = token.Data1;
    h->wordB = static_cast<DWORD>(token.Data2) | static_cast<DWORD>(token.Data3) << 16;
    h->wordC = LoadLe64(token.Data4);
}

GUID GetNonceToken(const TLPHEADER& h)
{
    GUID g;
    g.Data1 = h.wordA;
    g.Data2 = static_cast<WORD>(h.wordB);
    g.Data3 = static_cast<WORD>(h.wordB >> 16);
    StoreLe64(g.Data4, h.wordC);
    return g;
}
