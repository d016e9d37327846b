// Reader of "Configure.xml": one AppRecord per "App" element of the first
// "Apps" of the first "ConfigEntity".
#pragma once

#include <string>
#include <vector>

struct AppRecord {
    std::string log_type;
    std::string log_level;
    std::string FILENAME;
};

// dir + "/Configure.xml", dir unchanged.
std::string config_path(const std::string& dir);
// Appends the records found; false (nothing appended) when the file does not load.
bool read_config(const std::string& path, std::vector<AppRecord>& records);
