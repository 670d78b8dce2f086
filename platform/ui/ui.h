// Operator-interface services: panels from the layout file, control values and attributes,
// strip charts, message and file dialogs, and the event loop.
// Every control operation may be called from the worker thread; dialogs and the event loop
// belong to the main thread. Not implemented: anything the program never calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

constexpr int EVENT_COMMIT = 1;
constexpr int EVENT_GOT_FOCUS = 8;
constexpr int EVENT_LOST_FOCUS = 9;
constexpr int EVENT_CLOSE = 11;

constexpr int ATTR_DIMMED = 500;
constexpr int ATTR_POINTS_PER_SCREEN = 1171;

constexpr int FILE_SELECT_SAVE_BUTTON = 1;

// Negative results of the operations below.
constexpr int UI_ERROR_NO_SUCH_PANEL = -1;
constexpr int UI_ERROR_NO_SUCH_CONTROL = -2;
constexpr int UI_ERROR_WRONG_TYPE = -3;
constexpr int UI_ERROR_BAD_ATTRIBUTE = -4;
constexpr int UI_ERROR_LAYOUT = -5;
constexpr int UI_ERROR_NOT_MAIN_THREAD = -6;
// A popup with no toolkit view linked in.
constexpr int UI_ERROR_NO_VIEW = -7;
constexpr int UI_ERROR_DIMMED = -8;

using CtrlCallbackPtr = int (*)(int panel, int control, int event, void* callbackData,
                                int eventData1, int eventData2);
using PanelCallbackPtr = int (*)(int panel, int event, void* callbackData, int eventData1,
                                 int eventData2);

// Names the layout file may bind; exactly one of the two pointers is set.
struct CallbackBinding {
    const char* name;
    CtrlCallbackPtr control;
    PanelCallbackPtr panel;
};

// Must be called before LoadPanel; the table must outlive every panel.
void RegisterCallbacks(const CallbackBinding* table, std::size_t count);

// What the program does with a control, as far as its kind goes.
enum ControlUse {
    CONTROL_ANY,        // only dimmed and enabled
    CONTROL_INT_FIELD,  // a number field, read
    CONTROL_TEXT_FIELD, // a text field, read
    CONTROL_TEXT_SHOWN, // any control that shows text, written only
    CONTROL_DOUBLE,     // a numeric indicator
    CONTROL_SWITCH,
    CONTROL_LED,
    CONTROL_RING,
    CONTROL_CHART,
    CONTROL_XY_CHART,
};

// A control the program needs on its panel; name is its constant, or null for an ID that has
// none.
struct RequiredControl {
    int panel;
    const char* panel_name;
    int control;
    const char* name;
    ControlUse use;
};

// Must be called before LoadPanel; the table must outlive every panel. A panel loads only with
// each of its required controls, of a kind that fits its use.
void RequireControls(const RequiredControl* table, std::size_t count);

int LoadPanel(int parent, const char* fileName, int panelResourceId);
int DisplayPanel(int panel);
int DiscardPanel(int panel);
int RunUserInterface();
int QuitUserInterface(int returnCode);

int GetCtrlVal(int panel, int control, int* value);
int GetCtrlVal(int panel, int control, std::atomic<std::int32_t>* value);
int GetCtrlVal(int panel, int control, double* value);
// Text is cut to fit the buffer, NUL included.
int GetCtrlVal(int panel, int control, char* text, std::size_t bufferSize);
template <std::size_t N> int GetCtrlVal(int panel, int control, char (&text)[N]) {
    return GetCtrlVal(panel, control, text, N);
}

int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, double value);
// A text box adds the text to what it shows; every other text control shows just the text. A
// numeric indicator shows the text (with its unit) in place of its value until a value is set.
int SetCtrlVal(int panel, int control, const char* text);
// A numeric indicator's value with the text to show in its place (empty: the value shows), in
// one change.
int SetCtrlReading(int panel, int control, double value, const char* shown);

int SetCtrlAttribute(int panel, int control, int attribute, int value);
// ATTR_DIMMED only.
int GetCtrlAttribute(int panel, int control, int attribute, int* value);
// Runs the control's callback as the operator's action would: nothing while the control is
// dimmed (UI_ERROR_DIMMED). Main thread only.
int CallCtrlCallback(int panel, int control, int event, int eventData1, int eventData2,
                     int* returnValue);
// A text or number field offers its present value again from a drop-down, for this run only.
int RememberCtrlVal(int panel, int control);

int SetAttributeForCtrlList(int panel, int attribute, int value, const int* controls,
                            std::size_t count);
template <typename... Ids>
int SetAttributeForCtrls(int panel, int attribute, int value, int count, Ids... controls) {
    const int ids[] = {static_cast<int>(controls)...};
    if (count < 0 || static_cast<std::size_t>(count) > sizeof...(Ids))
        return UI_ERROR_NO_SUCH_CONTROL;
    return SetAttributeForCtrlList(panel, attribute, value, ids, static_cast<std::size_t>(count));
}
// A named group of controls, passed in its order.
template <std::size_t N>
int SetAttributeForCtrls(int panel, int attribute, int value, const int (&controls)[N]) {
    return SetAttributeForCtrlList(panel, attribute, value, controls, N);
}

int PlotStripChartPoint(int panel, int control, double value);
// Also makes the chart follow its newest points again.
int ClearStripChart(int panel, int control);
// A visible break before the next point: where one sweep's points end and the next one's begin.
int MarkStripChartSweepStart(int panel, int control);
// A chart the operator panned or zoomed follows its newest points again.
int FollowStripChart(int panel, int control);

// Told on the main thread after the operator saved the charts from their own window (Save PNG,
// Save CSV, the charts' menu): a line that names the file, or why it was not written.
using ChartsSavedCallback = void (*)(const char* text);
void InstallChartsSavedCallback(ChartsSavedCallback callback);
void ReportChartsSaved(const char* text);
// X-Y charts: each sweep is a trace of its own, named in the legend by its label; the points
// go to the newest trace, and a NaN in either coordinate leaves a gap. ClearStripChart and
// FollowStripChart act on them too.
int StartXYTrace(int panel, int control, const char* label);
int PlotXYPoint(int panel, int control, double x, double y);

// Save CSV of the charts writes through this when it is set, with the path chosen (".csv"
// added); otherwise the charts' own points go out. 0, or below 0 on a failure it has shown.
using ChartCsvWriter = int (*)(const char* path);
void SetChartCsvWriter(ChartCsvWriter writer);
ChartCsvWriter GetChartCsvWriter();

int MessagePopup(const char* title, const char* message);
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec,
                    const char* fileTypeList, const char* title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char* pathName);
