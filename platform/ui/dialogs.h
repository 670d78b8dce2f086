// Message and file popups as requests: the operations in controls.cpp describe the dialog, and
// the toolkit's view (installed by ui/qt/ when it is linked in) shows it on the main thread.
#pragma once

#include <string>

namespace sb::ui {

struct FileSelectRequest {
    std::string default_directory; // empty for the working directory
    std::string default_file_spec; // a name to offer, or a pattern with '*'
    std::string file_type_list;
    std::string title;
    bool save_button = false;
    bool restrict_extension = false;
    bool allow_make_directory = false;
    bool confirm_overwrite = false; // the log is appended to, so picking it overwrites nothing
};

class DialogView {
  public:
    virtual ~DialogView() = default;
    // 1 once dismissed, UI_ERROR_NOT_MAIN_THREAD off the main thread.
    virtual int show_message(const std::string& title, const std::string& message) = 0;
    // 0 when cancelled, 1 for an existing file, 2 for a new one (path in native separators and
    // local encoding), UI_ERROR_NOT_MAIN_THREAD off the main thread.
    virtual int select_file(const FileSelectRequest& request, std::string& path) = 0;
    // Shows the message without waiting for it to be dismissed; main thread only.
    virtual void post_message(const std::string& title, const std::string& message) = 0;
};

// Answers the popups in place of a person while it is set, on the main thread: a message
// is handed to it and then shown without waiting, a file request gets its path from it.
class PopupAnswers {
  public:
    virtual ~PopupAnswers() = default;
    virtual void message(const std::string& title, const std::string& message) = 0;
    // As DialogView::select_file.
    virtual int select_file(const FileSelectRequest& request, std::string& path) = 0;
};

// Main thread only; null gives the popups back to the person at the panels.
void set_popup_answers(PopupAnswers* answers);

// A popup waits for the person: its nested loop runs, and the panels take no input meanwhile.
bool popup_waits_for_person();

// Asks for a file as FileSelectPopup does, with no path buffer to fit: answered in place of the
// person while answers are set, otherwise through the dialog view; its answers as
// DialogView::select_file, UI_ERROR_NO_VIEW without a view.
int select_file(const FileSelectRequest& request, std::string& path);

// The view must outlive every popup; null removes it.
void set_dialog_view(DialogView* view);

} // namespace sb::ui
