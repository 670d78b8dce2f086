// An installed (vendor) VISA library as one more transport: loaded at run time with dlopen,
// never needed at build time, for the resources the built-in transports do not serve (GPIB,
// VXI, PXI, USB RAW, a USB instrument libusb cannot open) or for every resource when
// SOURCEBENCH_VISA names a library.
// SOURCEBENCH_VISA: "builtin" (built-in transports only), "auto" (the default: built-in where
// they serve, else the first library found at its usual install path) or a library's path.
// SOURCEBENCH_VISA_PATHS: the libraries "auto" tries instead of the usual paths, ':' between.
// A blocked read ends at its own time-out: close() only refuses later calls, and the vendor
// session is closed when the transport goes.
#pragma once

#include "platform/visa/resource_string.h"
#include "platform/visa/transport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sb::visa {

enum class VisaLibraryChoice { Builtin, Auto, Path };

struct VisaLibrarySetting {
    VisaLibraryChoice choice = VisaLibraryChoice::Auto;
    std::vector<std::string> libraries; // tried in order; empty for Builtin
};

// Reads the values of SOURCEBENCH_VISA and SOURCEBENCH_VISA_PATHS; null or empty is the
// default.
VisaLibrarySetting visa_library_setting(const char* value, const char* auto_paths = nullptr);

// The installed library's address for a resource: under Auto one on an interface the built-in
// transports have no transport for (GPIB0::22::INSTR), a well-formed USB RAW resource, or a
// well-formed USB INSTR resource (for when libusb cannot open it); under Path any. nullopt
// leaves the resource to the built-in transports, or refused.
std::optional<ResourceAddress> installed_visa_address(std::string_view text,
                                                      const VisaLibrarySetting& setting);

// Where vendors install their VISA library on Linux, in the order they are tried.
const std::vector<std::string>& usual_visa_library_paths();

struct VisaLibrary;

struct VisaLibraryLoad {
    const VisaLibrary* library = nullptr; // loaded for good: vendor libraries are never unloaded
    std::string error;                    // when none loads: each path tried and why it failed
};

// The first of the candidates that loads and has every function we call.
VisaLibraryLoad load_visa_library(const std::vector<std::string>& candidates);

class InstalledVisaTransport final : public Transport {
  public:
    // The first of the libraries that loads serves the resource.
    InstalledVisaTransport(std::string resource, std::vector<std::string> libraries);
    ~InstalledVisaTransport() override;
    InstalledVisaTransport(const InstalledVisaTransport&) = delete;
    InstalledVisaTransport& operator=(const InstalledVisaTransport&) = delete;

    ViStatus connect(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    void clear(std::chrono::milliseconds timeout) override;
    ViStatus device_clear(std::chrono::milliseconds timeout) override;
    void close() override;
    std::string failure_text() const override { return failure_; }

  private:
    ViStatus set_timeout(std::chrono::milliseconds timeout);

    std::string resource_;
    std::vector<std::string> libraries_;
    const VisaLibrary* library_ = nullptr;
    std::uint32_t manager_ = 0;
    std::uint32_t session_ = 0;
    std::optional<std::uint32_t> timeout_ms_; // as last given to the library
    std::atomic<bool> closed_{false};
    std::string failure_; // after a failed connect: the libraries tried, or the refusal
};

} // namespace sb::visa
