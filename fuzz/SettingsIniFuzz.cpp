// The INI files: Feature.ini through the settings store (every key, the
// AltServer text and the LAN segments) and Log.ini through the trace log's
// reader, both from the install folder as the programs read them, and the INI
// reader's own section and record lists.
#include <cstddef>
#include <cstdint>

#include "FeatureSettings.h"
#include "FuzzInput.h"
#include "Result.h"
#include "IniFile.h"
#include "TraceLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool installFolder = EnterPrivateInstallRoot();
    const std::string file = WriteScratchFile("Feature.ini", data, size);
    std::vector<IniRecord> records;
    CIniFile::Load(file, records);
    CIniFile::GetSectionNames(file);
    CIniFile::GetSection("Default", file);

    if (installFolder) {
        const std::string folder = kFuzzInstallFolder;
        WriteWholeFile(folder + "/Feature.ini", data, size);
        LoadFeatureSettings();
        for (int i = 0; i < 4; ++i) {
            DWORD kind, address, maskOrCount, gateway;
            ParseLanSegment(i, &kind, &address, &maskOrCount, &gateway);
        }
        WriteWholeFile(folder + "/Log.ini", data, size);
        CTraceLog log;
        log.LoadConfig();
    } else {
        ReadFeatureSettings(ScratchFolder(), "Default");
    }
    std::string name, address;
    int32_t port = 0;
    ParseAltServer(GetFeatureAltServer(), &name, &address, &port);
    ResetFeatureSettings();
    return 0;
}
