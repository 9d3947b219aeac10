// Fuzz entry of the branding file's reader: any bytes as the text of
// CustomProperty.xml, including dates that make the age computation overflow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CustomManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CCustomManager* manager = CCustomManager::GetInstance();
    manager->LoadText(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
