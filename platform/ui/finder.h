// "Find…" beside a resource or port field: the program installs the search (it knows where
// instruments are found), the view runs it off the main thread and fills the field with the
// choice.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sb::ui {

struct FoundChoice {
    std::string resource;    // what a resource field receives
    std::string description; // shown beside it
    int port_number = 0;     // what a port field receives; 0 where there is none
    std::string device;      // a serial device's path, bound to a port field's number
};

// How long a search may take; the Find list's bar is full when it is up.
constexpr std::chrono::seconds kFindTime{6};

// Bounded by kFindTime; called on a worker thread.
using InstrumentSearch = std::vector<FoundChoice> (*)();
// Cuts short the searches still running (a Find list closed before its answer, the program
// ending), so that nothing they started outlives them; safe from any thread.
using InstrumentSearchEnd = void (*)();

void set_instrument_search(InstrumentSearch search, InstrumentSearchEnd end = nullptr);
InstrumentSearch instrument_search();
void end_instrument_searches();

} // namespace sb::ui
