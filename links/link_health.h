// Links that have died under the program: the board's device gone, a meter's connection lost
// or failing with an I/O error (a time-out is not a loss). Each loss is told once, on its
// link line and in the status bar, and stays until the links are opened again.
#pragma once

#include <optional>
#include <string>

#include "platform/visa/session.h"

enum class BenchLink { Board, Voltmeter, Ammeter };

// Whether a meter operation's status means the session can no longer reach its meter.
bool is_link_lost(ViStatus status);

// Open calls this once the links are up, with the names their link lines show; Close when
// they are gone. Main thread.
void links_opened(const std::string& board, const std::string& voltmeter,
                  const std::string& ammeter);
void links_closed();

// A meter operation's status on either thread; a lost one marks that meter's link lost.
void note_meter_status(BenchLink meter, ViStatus status);

struct LostLink {
    BenchLink link;
    std::string cause;
};
// The first link found lost (the board first), telling the operator of every loss not yet
// told; nothing while all links work or none is open. Either thread.
std::optional<LostLink> check_links();
// "MCU", "voltmeter", "ammeter".
const char* link_name(BenchLink link);
