/*
 * Picks, opens and closes the log file from two button callbacks, with the shared handle fw as the
 * state: above 0 a file is open, and the acquisition loop adds a line to it in each full pass.
 */
#include "logging/log_file.h"

#include <string>

#include "platform/system/files.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/shared_state.h"

int btn_log_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // With a file already open, this button closes it and asks for no new one.
    if (fw > 0) {
        CVI_CloseFile(fw);
        fw = 0;
        return 0;
    }
    status = FileSelectPopup("", "*.txt", "*.txt", "New or Open", FILE_SELECT_SAVE_BUTTON, 0, 0, 1,
                             1, filename);
    if (status <= 0) {
        MessagePopup("Error", "file selection failed");
        return -1;
    }
    // Appending keeps the lines an existing file already holds.
    fw = CVI_OpenFile(filename, FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    if (fw <= 0) {
        MessagePopup("Error", "file opening failed");
        return -1;
    }
    dim_in_turn(mainPanel, kLogButtonGroup, kStopLogButtonGroup, true);
    show_last_event((std::string("Logging to ") + filename).c_str());
    return 0;
}

int btn_stoplog_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    dim_in_turn(mainPanel, kLogButtonGroup, kStopLogButtonGroup, false);
    if (CVI_CloseFile(fw) < 0) {
        // Not above 0, so the acquisition loop stops writing after a failed close too.
        fw = -1;
        MessagePopup("Error", "Closing file failed");
        return -1;
    }
    fw = 0;
    show_last_event("Log stopped");
    return 0;
}
