/*
 * Opens and closes the measurement log from two panel buttons, acting on commit events alone. The
 * shared `fw` tells the rest of the program whether a log is open: a positive value is its handle,
 * 0 or less means none. btn_log_call closes an open log, or else asks for a path and opens it;
 * btn_stoplog_call only closes. The run description is told after the file has been opened and
 * before it is closed.
 */
#include "logging/log_file.h"

#include <cerrno>
#include <string>

#include "logging/run_description.h"
#include "platform/system/files.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

constexpr char kNotLogging[] = "Not logging";

// Beside "file opening failed": the path, why, and what to do about it.
std::string log_open_failure(const char* path, int error) {
    std::string text = std::string("Cannot log to ") + path + ": " + GetFmtIOErrorString(error);
    // The number is matched against errno values, and the advice is added after the error's own
    // text. A number not listed still gets the general advice.
    switch (error) {
    case EACCES:
    case EPERM:
        return text + "; choose a folder you may write to, or ask for write permission";
    case ENOENT:
        return text + "; the folder does not exist: choose another or make it first";
    case EROFS:
        return text + "; the file system is read-only: choose a folder on another one";
    case EISDIR:
        return text + "; that is a folder: choose a file in it";
    case ENOSPC:
    case EDQUOT:
        return text + "; the disk is full: free some room or choose another disk";
    case ENXIO:
        return text + "; a FIFO needs its reader first, and a socket cannot take the log";
    default:
        return text + "; choose another file";
    }
}

} // namespace

int btn_log_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    if (fw > 0) {
        run_description_log_closed();
        // The handle goes first, so a write the close wakes sees a file the operator closed and
        // tells no failure.
        const int closing = fw.exchange(0);
        CVI_CloseFile(closing);
        SetCtrlVal(mainPanel, PANEL_LOG_FILE, kNotLogging);
        return 0;
    }
    status = FileSelectPopup("", "*.txt", "*.txt", "New or Open", FILE_SELECT_SAVE_BUTTON, 0, 0, 1,
                             1, filename);
    if (status <= 0) {
        MessagePopup("Error", "file selection failed");
        return -1;
    }
    // Appending keeps the lines of a file that is chosen again. Once `fw` is positive the
    // acquisition loop may write to it, even before the panel lines below have run.
    fw = CVI_OpenFile(filename, FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    if (fw <= 0) {
        SetCtrlVal(mainPanel, PANEL_NOTICE, log_open_failure(filename, GetFmtIOError()).c_str());
        MessagePopup("Error", "file opening failed");
        return -1;
    }
    dim_in_turn(mainPanel, kLogButtonGroup, kStopLogButtonGroup, true);
    // The status bar moves on to later events; this line keeps the name while it is open.
    SetCtrlVal(mainPanel, PANEL_LOG_FILE, (std::string("Logging to ") + filename).c_str());
    show_success((std::string("Logging to ") + filename).c_str());
    // Must come after the file dialog has filled `filename`, since the description takes its log
    // path from there.
    run_description_log_opened();
    return 0;
}

int btn_stoplog_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    dim_in_turn(mainPanel, kLogButtonGroup, kStopLogButtonGroup, false);
    run_description_log_closed();
    if (CVI_CloseFile(fw) < 0) {
        // Like 0, -1 fails the `fw > 0` tests, so no further lines are written and the next press
        // of the log button opens a file anew.
        fw = -1;
        SetCtrlVal(mainPanel, PANEL_LOG_FILE, kNotLogging);
        MessagePopup("Error", "Closing file failed");
        return -1;
    }
    fw = 0;
    SetCtrlVal(mainPanel, PANEL_LOG_FILE, kNotLogging);
    show_success("Log stopped");
    return 0;
}
