// The control operations over the panel models, callable from either thread, and the popups,
// handed to the toolkit's view as requests. No toolkit here.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/ui/dialogs.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"

using sb::ui::PanelRegistry;

namespace {

std::atomic<sb::ui::DialogView*> dialog_view{nullptr};
// Set and read on the main thread; a popup from another thread goes to the person.
std::atomic<sb::ui::PopupAnswers*> popup_answers{nullptr};
std::atomic<std::thread::id> answering_thread;
// Popups shown to the person that have not been dismissed yet.
std::atomic<int> person_popups{0};

// Counts one waiting popup for its own lifetime, so every way out of the popup, an exception
// included, lowers the count again. A copy would lower it twice after one raise, hence no copying.
class PersonPopup {
  public:
    PersonPopup() { ++person_popups; }
    ~PersonPopup() { --person_popups; }
    PersonPopup(const PersonPopup&) = delete;
    PersonPopup& operator=(const PersonPopup&) = delete;
};

// Gives the installed answers only to the thread that installed them. Any other thread gets null,
// and its popup goes on to the dialog view.
sb::ui::PopupAnswers* answers_here() {
    sb::ui::PopupAnswers* answers = popup_answers;
    return answers && answering_thread.load() == std::this_thread::get_id() ? answers : nullptr;
}
std::atomic<ChartCsvWriter> chart_csv_writer{nullptr};

} // namespace

void sb::ui::set_dialog_view(DialogView* view) {
    dialog_view = view;
}

bool sb::ui::popup_waits_for_person() {
    return person_popups > 0;
}

void sb::ui::set_popup_answers(PopupAnswers* answers) {
    // The thread id is stored first, so a thread that sees the new answers compares itself with
    // the thread they belong to.
    answering_thread = std::this_thread::get_id();
    popup_answers = answers;
}

namespace {

// Finds the panel's model and runs the operation on it, holding the model until the operation
// returns. A missing panel gives UI_ERROR_NO_SUCH_PANEL without running it; otherwise the
// operation's own result is passed on unchanged.
template <typename Operation> int with_panel(int panel, Operation&& operation) {
    auto model = PanelRegistry::instance().find(panel);
    if (!model)
        return UI_ERROR_NO_SUCH_PANEL;
    return operation(*model);
}

} // namespace

int GetCtrlVal(int panel, int control, int* value) {
    return with_panel(panel, [&](auto& m) { return m.get_int(control, value); });
}

// Reads into a plain int and stores it only on success, so a failed read leaves the atomic's
// earlier value in place.
int GetCtrlVal(int panel, int control, std::atomic<std::int32_t>* value) {
    int v = 0;
    const int result = GetCtrlVal(panel, control, &v);
    if (result >= 0)
        value->store(v);
    return result;
}

int GetCtrlVal(int panel, int control, double* value) {
    return with_panel(panel, [&](auto& m) { return m.get_double(control, value); });
}

int GetCtrlVal(int panel, int control, char* text, std::size_t bufferSize) {
    return with_panel(panel, [&](auto& m) { return m.get_text(control, text, bufferSize); });
}

int SetCtrlVal(int panel, int control, int value) {
    return with_panel(panel, [&](auto& m) { return m.set_int(control, value); });
}

int SetCtrlVal(int panel, int control, double value) {
    return with_panel(panel, [&](auto& m) { return m.set_double(control, value); });
}

int SetCtrlVal(int panel, int control, const char* text) {
    return with_panel(panel, [&](auto& m) { return m.set_text(control, text); });
}

int SetCtrlReading(int panel, int control, double value, const char* shown) {
    return with_panel(panel, [&](auto& m) { return m.set_reading(control, value, shown); });
}

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    return with_panel(panel, [&](auto& m) { return m.set_attribute(control, attribute, value); });
}

int SetAttributeForCtrlList(int panel, int attribute, int value, const int* controls,
                            std::size_t count) {
    // Stops at the first control that fails and undoes nothing: if the second of three is refused,
    // the first keeps the new value, the third is not touched, and the caller gets the second's
    // error.
    return with_panel(panel, [&](auto& m) {
        for (std::size_t i = 0; i < count; ++i)
            if (const int result = m.set_attribute(controls[i], attribute, value); result < 0)
                return result;
        return 0;
    });
}

int GetCtrlAttribute(int panel, int control, int attribute, int* value) {
    // ATTR_DIMMED is the one attribute that can be read back; this is tested before the panel is
    // looked up, so another attribute gives the same error even for a missing panel.
    if (attribute != ATTR_DIMMED)
        return UI_ERROR_BAD_ATTRIBUTE;
    return with_panel(panel, [&](auto& m) { return m.get_dimmed(control, value); });
}

int CallCtrlCallback(int panel, int control, int event, int eventData1, int eventData2,
                     int* returnValue) {
    auto model = PanelRegistry::instance().find(panel);
    if (!model)
        return UI_ERROR_NO_SUCH_PANEL;
    // A null here does not yet say why: if the model still knows a callback for the control, the
    // control is reported as dimmed, otherwise as missing.
    CtrlCallbackPtr callback = model->commit_callback(control);
    if (!callback)
        return model->callback(control) ? UI_ERROR_DIMMED : UI_ERROR_NO_SUCH_CONTROL;
    model.reset(); // the callback may discard the panel
    const int result = callback(panel, control, event, nullptr, eventData1, eventData2);
    // The callback's own result travels only through returnValue, so it cannot be mistaken for an
    // error code; 0 means that the callback ran.
    if (returnValue)
        *returnValue = result;
    return 0;
}

int PlotStripChartPoint(int panel, int control, double value) {
    return with_panel(panel, [&](auto& m) { return m.plot_point(control, value); });
}

int ClearStripChart(int panel, int control) {
    return with_panel(panel, [&](auto& m) { return m.clear_chart(control); });
}

int RememberCtrlVal(int panel, int control) {
    return with_panel(panel, [&](auto& m) { return m.remember_value(control); });
}

int MarkStripChartSweepStart(int panel, int control) {
    return with_panel(panel, [&](auto& m) { return m.mark_sweep_start(control); });
}

int FollowStripChart(int panel, int control) {
    return with_panel(panel, [&](auto& m) { return m.follow_chart(control); });
}

int MessagePopup(const char* title, const char* message) {
    sb::ui::DialogView* view = dialog_view;
    // Answered popups work without a view: the answers get the text, and 1 is returned as if the
    // box had been dismissed.
    if (sb::ui::PopupAnswers* answers = answers_here()) {
        answers->message(title, message);
        // The box still shows what happened, but holds nobody.
        if (view)
            view->post_message(title, message);
        return 1;
    }
    if (!view)
        return UI_ERROR_NO_VIEW;
    const PersonPopup waiting;
    return view->show_message(title, message);
}

int sb::ui::select_file(const FileSelectRequest& request, std::string& path) {
    if (PopupAnswers* answers = answers_here())
        return answers->select_file(request, path);
    DialogView* view = dialog_view;
    if (!view)
        return UI_ERROR_NO_VIEW;
    const PersonPopup waiting;
    return view->select_file(request, path);
}

// pathName must have room for 512 bytes, since its size is not passed. Of the strings, only
// defaultDirectory may be null; the others are assigned to std::string as they come. The unnamed
// parameters have no effect.
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec,
                    const char* fileTypeList, const char* title, int buttonLabel, int,
                    int restrictExtension, int, int allowMakeDirectory, char* pathName) {
    constexpr std::size_t kPathBufferSize = 512;
    sb::ui::FileSelectRequest request;
    request.default_directory = defaultDirectory ? defaultDirectory : "";
    request.default_file_spec = defaultFileSpec;
    request.file_type_list = fileTypeList;
    request.title = title;
    request.save_button = buttonLabel == FILE_SELECT_SAVE_BUTTON;
    request.restrict_extension = restrictExtension != 0;
    request.allow_make_directory = allowMakeDirectory != 0;
    std::string path;
    const int result = sb::ui::select_file(request, path);
    if (result <= 0)
        return result;
    // A cut path would name another file: refuse it instead.
    if (path.size() >= kPathBufferSize)
        return -1;
    // The extra byte is the terminator: the longest path let through, 511 bytes, fills the 512
    // exactly.
    std::memcpy(pathName, path.c_str(), path.size() + 1);
    return result;
}

// While a writer is set, save_charts_csv hands it the path instead of building the table itself;
// null brings the built-in table back.
void SetChartCsvWriter(ChartCsvWriter writer) {
    chart_csv_writer = writer;
}

ChartCsvWriter GetChartCsvWriter() {
    return chart_csv_writer;
}

int StartXYTrace(int panel, int control, const char* label) {
    return with_panel(panel, [&](auto& m) { return m.start_xy_trace(control, label); });
}

int PlotXYPoint(int panel, int control, double x, double y) {
    return with_panel(panel, [&](auto& m) { return m.plot_xy(control, x, y); });
}
