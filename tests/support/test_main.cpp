#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    // The simulated mouse keeps its state where FPSIM_STATE_DIR points; a test
    // process must never share it with another one or with a real service.
    // One set in the environment may be a running simulator's: never used.
    char tmpl[] = "/tmp/fpsim-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        std::perror("no state directory for the simulated mouse");
        return 1;
    }
    const std::string dir = made;
    setenv("FPSIM_STATE_DIR", made, 1);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
