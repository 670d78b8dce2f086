// Runs the LAN search with the given helper and time, printing "resource<TAB>description".
// Usage: discovery_probe <helper> <milliseconds>
//        discovery_probe --helper-path   (prints where the program looks for its helper)
#include "platform/visa/discovery.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace sb::visa;

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--helper-path") {
        std::printf("%s\n", lan_discovery_helper_path().c_str());
        return 0;
    }
    if (argc < 3)
        return 2;
    const std::chrono::milliseconds time(std::atoi(argv[2]));
    for (const auto& found :
         find_lan_instruments({argv[1], std::to_string(time.count() / 3)}, time))
        std::printf("%s\t%s\n", found.resource.c_str(), found.description.c_str());
    return 0;
}
