#include "sim/meters.h"

namespace sim {

bool MeterBench::start(const MeterSetup& setup, const BenchState& bench, Recorder& recorder) {
    MeterConfig volt = setup.volt;
    volt.kind = MeterKind::Voltmeter;
    MeterConfig amp = setup.amp;
    amp.kind = MeterKind::Ammeter;
    volt_ = std::make_unique<MeterModel>(volt, bench);
    amp_ = std::make_unique<MeterModel>(amp, bench);
    volt_server_ = std::make_unique<MeterServer>(*volt_, recorder);
    amp_server_ = std::make_unique<MeterServer>(*amp_, recorder);
    if (!volt_server_->start(setup.volt_port) || !amp_server_->start(setup.amp_port)) {
        stop();
        return false;
    }
    if (setup.hislip) {
        hislip_ = std::make_unique<HislipServer>(
            std::vector<HislipServer::Device>{{"hislip0", volt_.get()}, {"hislip1", amp_.get()}},
            setup.hislip_behaviour, setup.hislip_fault_at, recorder);
        if (!hislip_->start(setup.hislip_port)) {
            stop();
            return false;
        }
    }
    if (setup.vxi11) {
        vxi11_ = std::make_unique<Vxi11Server>(
            std::vector<Vxi11Server::Device>{{"inst0", volt_.get()}, {"inst1", amp_.get()}},
            recorder);
        if (!vxi11_->start(setup.vxi11_port, setup.vxi11_register)) {
            stop();
            return false;
        }
    }
    return true;
}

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
