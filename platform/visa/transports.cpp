/*
 * Turns a resource address into the transport object that talks to the instrument. make_transport
 * looks the address's kind up in a constant table, and the factory in the matching row picks out
 * the address fields its transport takes. The caller owns the returned object.
 */
#include "platform/visa/transports.h"

#include <algorithm>
#include <iterator>

#include "platform/visa/asrl.h"
#include "platform/visa/hislip.h"
#include "platform/visa/installed_visa.h"
#include "platform/visa/socket.h"
#include "platform/visa/usbtmc.h"
#include "platform/visa/vxi11.h"

namespace sb::visa {

namespace {

struct TransportEntry {
    TransportKind kind;
    // A plain function pointer is enough because the lambdas below capture nothing, which also
    // lets the whole table be constexpr.
    std::unique_ptr<Transport> (*make)(const ResourceAddress& address);
};

constexpr TransportEntry kTransports[] = {
    {TransportKind::Socket,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         return std::make_unique<SocketTransport>(a.host, a.port);
     }},
    {TransportKind::Vxi11,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         return std::make_unique<Vxi11Transport>(a.host, a.device);
     }},
    {TransportKind::Hislip,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         return std::make_unique<HislipTransport>(a.host, a.port, a.device);
     }},
    {TransportKind::Serial,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         // A path given in the address wins; the port number is turned into a tty path only when
         // that path is empty.
         return std::make_unique<AsrlTransport>(
             a.serial_path.empty() ? sb::system::tty_path_of_port(a.serial_port) : a.serial_path);
     }},
    {TransportKind::Usbtmc,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         return std::make_unique<UsbtmcTransport>(a);
     }},
    {TransportKind::InstalledVisa,
     [](const ResourceAddress& a) -> std::unique_ptr<Transport> {
         return std::make_unique<InstalledVisaTransport>(a.resource, a.libraries);
     }},
};

} // namespace

std::unique_ptr<Transport> make_transport(const ResourceAddress& address) {
    const auto* entry =
        std::find_if(std::begin(kTransports), std::end(kTransports),
                     [&](const TransportEntry& e) { return e.kind == address.kind; });
    // The end check must come first, since the end iterator points at no row to call.
    return entry == std::end(kTransports) ? nullptr : entry->make(address);
}

} // namespace sb::visa
