// Runs liblxi's discovery (VXI-11 broadcast, then mDNS) and prints what answered, one
// tab-separated line each. A process of its own, because liblxi's discovery keeps global
// state, reopens stderr and leaves sockets open; the caller bounds its time by killing it.
// Usage: sourcebench-lxi-discover <milliseconds per search>
#include <cstdio>
#include <cstdlib>
#include <lxi.h>
#include <string>

namespace {

std::string field(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return out;
}

void on_device(const char* address, const char* id) {
    std::printf("device\t%s\t%s\n", field(address).c_str(), field(id).c_str());
    std::fflush(stdout);
}

void on_service(const char* address, const char* id, const char* service, int port) {
    std::printf("service\t%s\t%s\t%d\t%s\n", field(address).c_str(), field(service).c_str(), port,
                field(id).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const int timeout = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (lxi_init() != LXI_OK)
        return 1;
    lxi_info_t info{};
    info.device = on_device;
    info.service = on_service;
    lxi_discover(&info, timeout, DISCOVER_VXI11);
    lxi_discover(&info, timeout, DISCOVER_MDNS);
    return 0;
}
