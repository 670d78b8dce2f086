// Thread-safe model of each panel's controls: the source of truth for values and attributes.
// Both threads change it under its lock; the Qt view follows on the main thread.
// Plain C++: no toolkit types here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ui/ui.h"

namespace sb::ui {

constexpr int kMinPointsPerScreen = 2;
constexpr int kMaxPointsPerScreen = 100000;
// Points a chart keeps for panning back; older ones are dropped so memory stays bounded.
constexpr std::size_t kChartHistory = 20000;
// X-Y traces an X-Y chart shows; older sweeps are dropped.
constexpr std::size_t kKeptSweeps = 5;

// One step of an X-Y chart: a point of the newest trace, or (with a label) a new trace.
struct XYEntry {
    double x = 0;
    double y = 0;
    std::string new_trace; // not empty: a trace starts, named so
};

// Characters a text box keeps; the oldest whole lines go first.
constexpr std::size_t kTextBoxLimit = 64 * 1024;
// Values a field offers again.
constexpr std::size_t kHistoryLimit = 10;

// The length of the longest prefix of at most limit bytes that ends on a character boundary.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit);

using History = std::vector<std::string>; // values used in this run, newest first

// Each kind keeps only what it is; what the view has not shown yet sits beside it until the
// view takes it.
struct NumberFieldData { // a number field's
    int value = 0;
    History history;
    bool history_changed = false;
};
struct TextFieldData {
    std::string text;
    History history;
    bool history_changed = false;
};
struct TwoStateData { // a switch's or an LED's: 0 or 1
    int value = 0;
};
struct IndicatorData { // a numeric indicator's; text, when not empty, is shown in its place
    double value = 0.0;
    std::string text;
};
struct RingData {
    int value = 0;
    std::vector<int> values; // item values, in item order
};
struct MessageData {
    std::string text;
};
struct TextBoxData {
    std::string text;
    std::size_t unseen = 0;        // bytes at the end the view has not taken
    std::size_t dropped_lines = 0; // lines the view must drop from its start
    bool whole = false;            // the view must show the whole text afresh
};
struct ChartData {
    int points_per_screen = 100;
    std::size_t point_count = 0;       // points on the chart since the last clear
    std::deque<double> pending_points; // not yet taken by the view, at most kChartHistory
    std::vector<std::size_t> pending_sweep_marks; // point indexes, not yet taken by the view
    bool cleared = false;          // the view must drop its points before the pending ones
    bool follow_requested = false; // the view must follow the newest points again
};
struct XYChartData {
    std::deque<XYEntry> pending; // not yet taken by the view
    bool cleared = false;
    bool follow_requested = false;
};

// A button keeps nothing.
using ControlData =
    std::variant<std::monostate, NumberFieldData, TextFieldData, TwoStateData, IndicatorData,
                 RingData, MessageData, TextBoxData, ChartData, XYChartData>;

struct ControlState {
    ControlData data;
    bool dimmed = false;
    CtrlCallbackPtr callback = nullptr;
};

// What the view is handed of a changed control: what it shows, and of a list, a chart or a
// text box only what is new.
struct NumberFieldUpdate {
    int value = 0;
    std::optional<History> history; // when it changed
};
struct TextUpdate { // a text field's or a message's
    std::string text;
    std::optional<History> history;
};
struct IntUpdate { // a switch's, an LED's or a ring's
    int value = 0;
};
struct TextBoxUpdate {
    std::string appended;
    std::size_t dropped_lines = 0; // from the start, before appending
    bool whole = false;            // appended is the whole text, in place of what was shown
};
struct ChartUpdate {
    int points_per_screen = 100;
    std::size_t point_count = 0;
    std::deque<double> points;
    std::vector<std::size_t> sweep_marks;
    bool cleared = false;
    bool follow_requested = false;
};
struct XYChartUpdate {
    std::deque<XYEntry> entries;
    bool cleared = false;
    bool follow_requested = false;
};

using ControlUpdate = std::variant<std::monostate, NumberFieldUpdate, TextUpdate, IntUpdate,
                                   IndicatorData, TextBoxUpdate, ChartUpdate, XYChartUpdate>;

struct ControlChange {
    bool dimmed = false;
    ControlUpdate update;
};

class PanelModel {
  public:
    PanelModel(int resource_id, PanelCallbackPtr panel_callback);

    int resource_id() const { return resource_id_; }
    PanelCallbackPtr panel_callback() const { return panel_callback_; }

    // Set up by the loader before the panel is published.
    void add_control(int id, ControlState state);

    int get_int(int id, int* value) const;
    int get_double(int id, double* value) const;
    int get_text(int id, char* text, std::size_t size) const;
    int get_dimmed(int id, int* value) const;
    int set_int(int id, int value);
    int set_double(int id, double value);
    int set_text(int id, const char* text);
    // A numeric indicator's value and the text shown in its place (none: the value shows), as
    // one change, so the view never shows the one without the other.
    int set_reading(int id, double value, const char* shown);
    int set_attribute(int id, int attribute, int value);
    int plot_point(int id, double value);
    int clear_chart(int id);
    int mark_sweep_start(int id);
    int remember_value(int id);
    int follow_chart(int id);
    int start_xy_trace(int id, const char* label);
    int plot_xy(int id, double x, double y);
    CtrlCallbackPtr callback(int id) const;
    // The callback an operator's commit runs: none while the control is dimmed, even when the
    // view has not shown it dimmed yet.
    CtrlCallbackPtr commit_callback(int id) const;

    // The view calls these for the operator's own edits; they do not notify the view back,
    // except that an edit of a dimmed control is refused and the view told to show the
    // model's value again.
    void store_from_operator_int(int id, int value);
    void store_from_operator_text(int id, const std::string& text);

    // The view's pull: the controls changed since the last pull, with what the view has not
    // shown yet; pending points and appended text move into the result.
    std::map<int, ControlChange> take_changes();
    std::size_t chart_point_count(int id) const;

    // Called with the lock released, whenever something changed; set once by the view.
    void set_change_listener(std::function<void()> listener);
    void discard();
    bool discarded() const;

  private:
    // The one lookup, under the lock: the control, or null with the error to return (a
    // discarded panel has no controls).
    const ControlState* find_locked(int id, int& error) const;
    ControlState* find_locked(int id, int& error);
    template <typename Take> int read(int id, Take&& take) const;
    template <typename Change> int update(int id, Change&& change);
    template <typename Store> void store_from_operator(int id, Store&& store);
    int mark_changed_locked(int id);

    const int resource_id_;
    const PanelCallbackPtr panel_callback_;
    mutable std::mutex mutex_; //!< Protects controls_, changed_, discarded_
    std::map<int, ControlState> controls_;
    std::vector<int> changed_;
    bool discarded_ = false;
    std::function<void()> listener_; // written once before the panel is published
};

// Handles to panel models, shared by both threads.
class PanelRegistry {
  public:
    static PanelRegistry& instance();
    int add(std::shared_ptr<PanelModel> model);
    std::shared_ptr<PanelModel> find(int handle) const;
    std::shared_ptr<PanelModel> remove(int handle);

  private:
    mutable std::mutex mutex_; //!< Protects panels_ and next_handle_
    std::map<int, std::shared_ptr<PanelModel>> panels_;
    int next_handle_ = 1;
};

} // namespace sb::ui
