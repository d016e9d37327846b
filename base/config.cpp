// Reader of "Configure.xml".
#include "config.h"

#include <cstdio>
#include <mutex>

#include <pugixml.hpp>

namespace {
// One lock for every read, so concurrent read_config calls parse one at a time.
std::mutex config_mutex;
}  // namespace

// dir is joined as given; a dir ending in '/' gives "//Configure.xml".
std::string config_path(const std::string& dir) { return dir + "/Configure.xml"; }

bool read_config(const std::string& path, std::vector<AppRecord>& records) {
    std::lock_guard<std::mutex> lock(config_mutex);

    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto);
    // A missing file and a parse error both return false, but with different messages; records is
    // left unchanged.
    if (result.status == pugi::status_file_not_found) {
        std::printf("No configuration file was found, please create one. %s", result.description());
        return false;
    }
    if (!result) {
        std::printf("Loading the configuration file failed. %s", result.description());
        return false;
    }

    const pugi::xml_node apps = doc.child("ConfigEntity").child("Apps");
    for (pugi::xml_node app = apps.child("App"); app; app = app.next_sibling("App")) {
        AppRecord record;
        // A missing attribute gives "", pugixml's value for an empty attribute.
        record.log_type = app.attribute("log_type").value();
        record.log_level = app.attribute("log_level").value();
        record.FILENAME = app.attribute("FILENAME").value();
        // Appended, so entries already in records stay ahead of these.
        records.push_back(record);
    }
    return true;
}
