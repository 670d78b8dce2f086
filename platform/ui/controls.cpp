// The control operations over the panel models, callable from either thread, and the popups,
// handed to the toolkit's view as requests. No toolkit here.
#include <atomic>
#include <cstring>

#include "platform/ui/dialogs.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"

using sb::ui::PanelRegistry;

namespace {

// Each popup loads this once into a local, so its null check and its call use the same pointer
// even if set_dialog_view runs in between.
std::atomic<sb::ui::DialogView*> dialog_view{nullptr};

} // namespace

void sb::ui::set_dialog_view(DialogView* view) {
    dialog_view = view;
}

namespace {

// Finds the panel, runs the operation on its model and passes the operation's result through. For
// an unknown panel the operation does not run and the caller gets UI_ERROR_NO_SUCH_PANEL.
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

// Reads through the int overload into a local and stores only when the result is not negative, so
// a failed read leaves the atomic at its former value.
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

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    return with_panel(panel, [&](auto& m) { return m.set_attribute(control, attribute, value); });
}

// Stops at the first control that fails and returns its error; nothing is rolled back. If the
// second of three fails, the first keeps the new value and the third is not touched. A count of 0
// returns 0, provided the panel exists.
int SetAttributeForCtrlList(int panel, int attribute, int value, const int* controls,
                            std::size_t count) {
    return with_panel(panel, [&](auto& m) {
        for (std::size_t i = 0; i < count; ++i)
            if (const int result = m.set_attribute(controls[i], attribute, value); result < 0)
                return result;
        return 0;
    });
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

// Both texts are converted to std::string for the view, so neither may be null.
int MessagePopup(const char* title, const char* message) {
    sb::ui::DialogView* view = dialog_view;
    if (!view)
        return UI_ERROR_NO_VIEW;
    return view->show_message(title, message);
}

// The two unnamed arguments are ignored. pathName is written only when a file was chosen and its
// path fits, so callers must check for a positive result before reading it.
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec,
                    const char* fileTypeList, const char* title, int buttonLabel, int,
                    int restrictExtension, int, int allowMakeDirectory, char* pathName) {
    // The size is not passed in: callers must supply a pathName buffer of at least this many
    // bytes.
    constexpr std::size_t kPathBufferSize = 512;
    sb::ui::DialogView* view = dialog_view;
    if (!view)
        return UI_ERROR_NO_VIEW;
    sb::ui::FileSelectRequest request;
    // Only the directory may be null. The other three strings are assigned to std::string as they
    // are and must not be null.
    request.default_directory = defaultDirectory ? defaultDirectory : "";
    request.default_file_spec = defaultFileSpec;
    request.file_type_list = fileTypeList;
    request.title = title;
    request.save_button = buttonLabel == FILE_SELECT_SAVE_BUTTON;
    request.restrict_extension = restrictExtension != 0;
    request.allow_make_directory = allowMakeDirectory != 0;
    std::string path;
    // Zero (cancelled) and negative (error) results go straight back to the caller.
    const int result = view->select_file(request, path);
    if (result <= 0)
        return result;
    // A cut path would name another file: refuse it instead.
    if (path.size() >= kPathBufferSize)
        return -1;
    // The extra byte is the terminating null: the longest accepted path, 511 bytes, fills the 512
    // exactly.
    std::memcpy(pathName, path.c_str(), path.size() + 1);
    return result;
}
