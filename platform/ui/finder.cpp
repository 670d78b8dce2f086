/*
 * Keeps the program's instrument search in an atomic pointer, which reads as null until one is
 * installed.
 */
#include "platform/ui/finder.h"

#include <atomic>

namespace sb::ui {

namespace {
std::atomic<InstrumentSearch> installed_search{nullptr};
} // namespace

void set_instrument_search(InstrumentSearch search) {
    installed_search.store(search);
}

InstrumentSearch instrument_search() {
    return installed_search.load();
}

} // namespace sb::ui
