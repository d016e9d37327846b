// Prints what the simulator loads from its state directory at start-up.
#include <cstdio>

#include "fpsim_control.h"

int main() {
    std::printf("serial ");
    for (uint8_t b : fpsim::serial_id()) std::printf("%02x", b);
    std::printf("\n");
    for (const fpsim::Finger& f : fpsim::fingers()) {
        std::printf("finger %s|%s|%u|%s\n", f.uid.c_str(), f.name.c_str(),
                    static_cast<unsigned>(f.key_index), f.finger.c_str());
    }
    return 0;
}
