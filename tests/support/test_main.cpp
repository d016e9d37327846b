#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    // The simulated mouse keeps its state where FPSIM_STATE_DIR points; a test
    // process must never share it with another one or with a real service.
    std::string dir;
    if (std::getenv("FPSIM_STATE_DIR") == nullptr) {
        char tmpl[] = "/tmp/fpsim-test-XXXXXX";
        if (char* made = mkdtemp(tmpl)) {
            dir = made;
            setenv("FPSIM_STATE_DIR", made, 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return rc;
}
