// What a trace log wrote into a folder: the text of its files (*.log), and how
// often a piece of text occurs in it.
#pragma once

#include <filesystem>
#include <string>

#include "PrivateInstallRoot.h"

namespace cvtest {

inline std::string TraceFolderText(const std::string& folder)
{
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".log") text += ReadFileText(e.path().string());
    return text;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace cvtest
