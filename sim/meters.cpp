/*
 * Builds both meter models and puts the servers in front of them: a TCP port for each meter and,
 * if the setup asks for them, a HiSLIP and a VXI-11 server that each offer both. The servers share
 * the two models, so a setting or queued error made over one protocol shows up in the others. A
 * failed start is undone as a whole and leaves its reason in error_.
 */
#include "sim/meters.h"

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// What an operator needs when a port is taken: which one, why, and the option that moves it.
std::string port_error(const char* meter, std::uint16_t port, const char* option, int error) {
    return "the " + std::string(meter) + " cannot listen on 127.0.0.1:" + std::to_string(port) +
           " (" + std::strerror(error) + "); choose another port with " + option +
           " PORT (0 picks a free one)";
}

} // namespace

// Expects a stopped bench, since the new models replace those that running servers would still
// refer to.
bool MeterBench::start(const MeterSetup& setup, const BenchState& bench, Recorder& recorder) {
    // The kind is set on a copy here, so the one in the setup has no effect.
    MeterConfig volt = setup.volt;
    volt.kind = MeterKind::Voltmeter;
    MeterConfig amp = setup.amp;
    amp.kind = MeterKind::Ammeter;
    volt_ = std::make_unique<MeterModel>(volt, bench);
    amp_ = std::make_unique<MeterModel>(amp, bench);
    volt_server_ = std::make_unique<MeterServer>(*volt_, recorder);
    amp_server_ = std::make_unique<MeterServer>(*amp_, recorder);
    error_.clear();
    if (!volt_server_->start(setup.volt_port)) {
        // The text is made before stop(), whose calls could change errno.
        error_ = port_error("voltmeter", setup.volt_port, "--volt-port", errno);
        stop();
        return false;
    }
    if (!amp_server_->start(setup.amp_port)) {
        error_ = port_error("ammeter", setup.amp_port, "--amp-port", errno);
        stop();
        return false;
    }
    if (setup.hislip) {
        hislip_ = std::make_unique<HislipServer>(
            std::vector<HislipServer::Device>{{"hislip0", volt_.get()}, {"hislip1", amp_.get()}},
            setup.hislip_behaviour, setup.hislip_fault_at, recorder);
        if (!hislip_->start(setup.hislip_port)) {
            error_ = port_error("HiSLIP server", setup.hislip_port, "--hislip-port", errno);
            stop();
            return false;
        }
    }
    if (setup.vxi11) {
        vxi11_ = std::make_unique<Vxi11Server>(
            std::vector<Vxi11Server::Device>{{"inst0", volt_.get()}, {"inst1", amp_.get()}},
            recorder);
        if (!vxi11_->start(setup.vxi11_port, setup.vxi11_register)) {
            error_ = port_error("VXI-11 server", setup.vxi11_port, "--vxi11-port", errno);
            stop();
            return false;
        }
    }
    return true;
}

// Also works after a start that failed halfway, as reset() on an empty pointer does nothing.
void MeterBench::stop() {
    // Servers go before the models they hold references to.
    vxi11_.reset();
    hislip_.reset();
    volt_server_.reset();
    amp_server_.reset();
    volt_.reset();
    amp_.reset();
}

} // namespace sim
