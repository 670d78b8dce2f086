/*
 * Holds the installed search and its optional end function in two atomics, so any thread may fetch
 * the search or end running ones; without an end function, ending does nothing.
 */
#include "platform/ui/finder.h"

#include <atomic>

namespace sb::ui {

namespace {
std::atomic<InstrumentSearch> installed_search{nullptr};
std::atomic<InstrumentSearchEnd> installed_end{nullptr};
} // namespace

void set_instrument_search(InstrumentSearch search, InstrumentSearchEnd end) {
    installed_search.store(search);
    installed_end.store(end);
}

void end_instrument_searches() {
    if (const InstrumentSearchEnd end = installed_end.load())
        end();
}

InstrumentSearch instrument_search() {
    return installed_search.load();
}

} // namespace sb::ui
