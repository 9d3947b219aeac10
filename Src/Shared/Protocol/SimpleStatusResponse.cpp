/*
 * Stores or loads the single WORD status, so the payload is exactly two bytes.
 */
#include "SimpleStatusResponse.h"

#include "ProtArchive.h"

void CSimpleStatusResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteWord(Status);
    else
        archive.ReadWord(Status);
}
