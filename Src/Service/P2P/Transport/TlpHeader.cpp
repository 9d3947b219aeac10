#include "TlpHeader.h"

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
