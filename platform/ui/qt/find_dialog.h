// The list a "Find…" button opens: the installed search runs on a worker thread while a bar
// fills towards its time limit; choosing an entry and pressing "Use" fills the field.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

namespace sb::ui {

// Modal; the chosen entry, or nullopt when cancelled. for_port lists only what a port field
// can take (entries with a port number or a serial device); a resource longer than max_length is
// left out, as the field could not hold it.
struct FindResult {
    std::string resource;
    int port_number = 0;
    std::string device; // a serial device, which a port field binds to its number
};
std::optional<FindResult> run_find_dialog(QWidget* parent, const QString& field_name, bool for_port,
                                          int max_length);

} // namespace sb::ui
