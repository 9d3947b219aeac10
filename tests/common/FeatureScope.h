// Feature.ini values for the life of the object, read from a temporary folder
// of the test's own; the defaults come back after.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>

#include "FeatureSettings.h"

class FeatureScope {
public:
    explicit FeatureScope(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        char tmpl[] = "/tmp/cvtest-feature-XXXXXX";
        m_dir = mkdtemp(tmpl);
        FILE* f = fopen((m_dir + "/Feature.ini").c_str(), "w");
        fprintf(f, "[Default]\n");
        for (auto& [k, v] : values) fprintf(f, "%s=%s\n", k, v);
        fclose(f);
        ReadFeatureSettings(m_dir, "Default");
    }
    ~FeatureScope()
    {
        ResetFeatureSettings();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    FeatureScope(const FeatureScope&) = delete;
    FeatureScope& operator=(const FeatureScope&) = delete;

private:
    std::string m_dir;
};
