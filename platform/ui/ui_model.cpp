/*
 * Keeps each panel's control values in a model that the program changes and the view reads, all
 * under the model's mutex. A setter passes a small change function to update, which finds the
 * control, applies the change under the lock, notes the ID in changed_ and calls the listener once
 * the lock is released. The view then collects the noted controls with take_changes, which also
 * empties their queues, so one change is handed over once. Operator input comes back through
 * store_from_operator, which notifies only when the control is dimmed. PanelRegistry maps integer
 * handles to shared models, so a model found by one thread outlives its removal by another.
 */
#include "platform/ui/ui_model.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace sb::ui {

namespace {

// The bytes after the first of a UTF-8 character have 10 as their top bits: 0x82 matches, while
// ASCII 0x41 and the lead byte 0xE2 do not.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A change lambda's result for a value set to what it already was: the view has nothing to do.
constexpr int kUnchanged = 1;

// The result goes straight back to update, where kUnchanged means no mark and no listener call.
// Both arguments must have the same type, which is why callers convert first, as with value != 0
// for the dimmed flag.
template <typename Value> int assign(Value& stored, Value value) {
    if constexpr (std::is_floating_point_v<Value>) {
        // Bit for bit, so that NaN (a missing reading) set again is no change and -0 is one.
        if (std::memcmp(&stored, &value, sizeof value) == 0)
            return kUnchanged;
    } else if (stored == value) {
        return kUnchanged;
    }
    stored = std::move(value);
    return 0;
}

// Null means the kind holds no int, which the getters turn into UI_ERROR_WRONG_TYPE. An indicator
// is left out because its value is a double. The pointer leads into the control's own data, so use
// it only while the lock is held.
int* int_of(ControlData& data) {
    if (auto* field = std::get_if<NumberFieldData>(&data))
        return &field->value;
    if (auto* two = std::get_if<TwoStateData>(&data))
        return &two->value;
    if (auto* ring = std::get_if<RingData>(&data))
        return &ring->value;
    return nullptr;
}

// Casting const away shares one lookup; the other overload only locates the member, and the result
// is const again.
const int* int_of(const ControlData& data) {
    return int_of(const_cast<ControlData&>(data));
}

// An indicator's replacement text is left out, so get_text on an indicator fails with
// UI_ERROR_WRONG_TYPE.
std::string* text_of(ControlData& data) {
    if (auto* field = std::get_if<TextFieldData>(&data))
        return &field->text;
    if (auto* message = std::get_if<MessageData>(&data))
        return &message->text;
    if (auto* box = std::get_if<TextBoxData>(&data))
        return &box->text;
    return nullptr;
}

const std::string* text_of(const ControlData& data) {
    return text_of(const_cast<ControlData&>(data));
}

// A text that begins with a continuation byte starts inside a character whose first bytes came in
// an earlier piece.
bool is_utf8_lead_missing(std::string_view text) {
    return !text.empty() && is_continuation_byte(text.front());
}

// The line feeds of a text, and whether it holds a CR, a paragraph separator or a frame mark
// (U+FDD0, U+FDD1), which the view's document also breaks lines at (CR LF once), so that line
// feeds would miscount them.
struct LineBreaks {
    std::size_t count = 0;
    bool only_line_feeds = true;
};

// Near the end substr gives fewer than three bytes, which cannot match a three-byte mark. For
// "a\r\nb\n" the count is 2 and only_line_feeds is false, so the caller will not rely on the
// count.
LineBreaks line_breaks(std::string_view text) {
    LineBreaks breaks;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++breaks.count;
        } else if (text[i] == '\r' || text.substr(i, 3) == "\xE2\x80\xA9" ||
                   text.substr(i, 3) == "\xEF\xB7\x90" || text.substr(i, 3) == "\xEF\xB7\x91") {
            breaks.only_line_feeds = false;
        }
    }
    return breaks;
}

// The view is handed only what was appended and how many whole lines went from the start;
// where adding pieces would not show what the whole text shows, the view takes it whole.
void append_to_text_box(TextBoxData& box, std::string_view text) {
    // A CR LF or a character split between the shown text and the new one.
    if (box.unseen == 0 && !box.whole && !box.text.empty() && !text.empty() &&
        ((box.text.back() == '\r' && text.front() == '\n') || is_utf8_lead_missing(text)))
        box.whole = true;
    // The split check has to run before this, while the text still ends with what the view last
    // took. With unseen bytes waiting no check is needed, as old and new go out in one piece.
    box.text += text;
    // unseen is the number of bytes at the end of the text that the view has not been given.
    box.unseen += text.size();
    if (box.text.size() <= kTextBoxLimit)
        return;
    // The least to remove, then moved on to the end of that line so the rest starts on a fresh
    // one. At 10 bytes over the limit with the next line feed at byte 25, 26 bytes go.
    std::size_t cut = box.text.size() - kTextBoxLimit;
    const std::size_t line_end = box.text.find('\n', cut);
    const bool on_line = line_end != std::string::npos;
    if (on_line) {
        cut = line_end + 1;
    } else {
        // Never inside a character, which would leave the rest unreadable.
        while (cut < box.text.size() && is_continuation_byte(box.text[cut]))
            ++cut;
    }
    // Bytes at the front that the view already has. A cut beyond them removes lines the view never
    // received, so it could not drop them by count and takes the whole text instead.
    const std::size_t seen = box.text.size() - box.unseen;
    // Counted before the erase, while the lines to be dropped are still there.
    const LineBreaks breaks = line_breaks(std::string_view(box.text).substr(0, cut));
    if (!on_line || cut > seen || !breaks.only_line_feeds)
        box.whole = true;
    else
        box.dropped_lines += breaks.count;
    box.text.erase(0, cut);
    // Matters when the cut went into the unseen part: 100 bytes with 60 unseen, cut by 50, leave
    // 50 bytes, all unseen. Without the clamp the start computed in take_update would fall below
    // zero and wrap.
    box.unseen = std::min(box.unseen, box.text.size());
}

// The newest value comes first and appears once: remembering B in the list A, B gives B, A. As a
// call inserts a single entry, dropping one from the end keeps the limit.
void remember(History& history, bool& changed, const std::string& value) {
    std::erase(history, value);
    history.insert(history.begin(), value);
    if (history.size() > kHistoryLimit)
        history.pop_back();
    changed = true;
}

// Joins several lambdas into one callable, so std::visit picks the one for the kind held. A new
// kind in ControlData without its own lambda here does not compile.
template <typename... Kinds> struct Overloaded : Kinds... { using Kinds::operator()...; };
template <typename... Kinds> Overloaded(Kinds...) -> Overloaded<Kinds...>;

// What the view has not shown of one control; clears what it hands over.
ControlUpdate take_update(ControlData& data) {
    // Runs under the model's lock. Plain values are copied and stay in the model, while flags and
    // queues are reset as they are read, so a second call hands over no old points or appended
    // text.
    return std::visit(Overloaded{
                          [](std::monostate) -> ControlUpdate { return std::monostate{}; },
                          [](NumberFieldData& d) -> ControlUpdate {
                              NumberFieldUpdate u{d.value, {}};
                              // The list goes along only when it changed; otherwise the update's
                              // history stays empty.
                              if (std::exchange(d.history_changed, false))
                                  u.history = d.history;
                              return u;
                          },
                          [](TextFieldData& d) -> ControlUpdate {
                              TextUpdate u{d.text, {}};
                              if (std::exchange(d.history_changed, false))
                                  u.history = d.history;
                              return u;
                          },
                          [](TwoStateData& d) -> ControlUpdate { return IntUpdate{d.value}; },
                          [](RingData& d) -> ControlUpdate { return IntUpdate{d.value}; },
                          [](IndicatorData& d) -> ControlUpdate { return d; },
                          [](MessageData& d) -> ControlUpdate {
                              return TextUpdate{d.text, {}};
                          },
                          [](TextBoxData& d) -> ControlUpdate {
                              TextBoxUpdate u;
                              u.whole = std::exchange(d.whole, false);
                              u.dropped_lines = std::exchange(d.dropped_lines, 0);
                              // With 100 bytes of text and 30 unseen, this hands over the bytes
                              // from 70 on.
                              u.appended =
                                  u.whole ? d.text : d.text.substr(d.text.size() - d.unseen);
                              d.unseen = 0;
                              return u;
                          },
                          [](ChartData& d) -> ControlUpdate {
                              ChartUpdate u;
                              u.points_per_screen = d.points_per_screen;
                              // The running total is copied and not reset, because later sweep
                              // marks are positions in it.
                              u.point_count = d.point_count;
                              u.points = std::exchange(d.pending_points, {});
                              u.sweep_marks = std::exchange(d.pending_sweep_marks, {});
                              u.cleared = std::exchange(d.cleared, false);
                              u.follow_requested = std::exchange(d.follow_requested, false);
                              return u;
                          },
                          [](XYChartData& d) -> ControlUpdate {
                              XYChartUpdate u;
                              // Trace starts and points leave in one queue, in the order they were
                              // added.
                              u.entries = std::exchange(d.pending, {});
                              u.cleared = std::exchange(d.cleared, false);
                              u.follow_requested = std::exchange(d.follow_requested, false);
                              return u;
                          },
                      },
                      data);
}

} // namespace

// The longest prefix within limit that does not split a character. For the bytes 61 E2 82 AC and a
// limit of 3, the cut steps back from 3 over AC and 82 to E2 and gives 1.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // A character is at most four bytes; further back the text is not UTF-8 anyway.
    constexpr std::size_t kLongestCharacter = 4;
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < kLongestCharacter - 1 && is_continuation_byte(text[cut]))
        --cut;
    // Still on a continuation byte after three steps back means the text is not UTF-8, so it is
    // cut at the plain limit.
    return is_continuation_byte(text[cut]) ? limit : cut;
}

PanelModel::PanelModel(int resource_id, PanelCallbackPtr panel_callback)
    : resource_id_(resource_id), panel_callback_(panel_callback) {}

// Replaces a control already stored under this ID. It neither marks the control as changed nor
// calls the listener.
void PanelModel::add_control(int id, ControlState state) {
    std::lock_guard lock(mutex_);
    controls_[id] = std::move(state);
}

// The caller must hold mutex_ and use the pointer only while holding it. The discarded check comes
// first, so a discarded panel reports UI_ERROR_NO_SUCH_PANEL for any ID.
const ControlState* PanelModel::find_locked(int id, int& error) const {
    error = 0;
    if (discarded_) {
        error = UI_ERROR_NO_SUCH_PANEL;
        return nullptr;
    }
    auto it = controls_.find(id);
    if (it == controls_.end()) {
        error = UI_ERROR_NO_SUCH_CONTROL;
        return nullptr;
    }
    return &it->second;
}

ControlState* PanelModel::find_locked(int id, int& error) {
    // as_const selects the const overload; without it this function would call itself without end.
    return const_cast<ControlState*>(std::as_const(*this).find_locked(id, error));
}

// `take` sees the control under the lock.
template <typename Take> int PanelModel::read(int id, Take&& take) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control ? take(*control) : error;
}

// On an error the caller's value is left untouched. An indicator is a wrong type here, though
// get_double also accepts the int kinds.
int PanelModel::get_int(int id, int* value) const {
    return read(id, [value](const ControlState& c) {
        const int* stored = int_of(c.data);
        if (!stored)
            return UI_ERROR_WRONG_TYPE;
        *value = *stored;
        return 0;
    });
}

int PanelModel::get_double(int id, double* value) const {
    return read(id, [value](const ControlState& c) {
        if (const auto* indicator = std::get_if<IndicatorData>(&c.data))
            *value = indicator->value;
        else if (const int* stored = int_of(c.data))
            *value = *stored;
        else
            return UI_ERROR_WRONG_TYPE;
        return 0;
    });
}

int PanelModel::get_dimmed(int id, int* value) const {
    return read(id, [value](const ControlState& c) {
        *value = c.dimmed ? 1 : 0;
        return 0;
    });
}

// A text cut to fit still returns 0, so the caller is not told of the cut.
int PanelModel::get_text(int id, char* text, std::size_t size) const {
    return read(id, [text, size](const ControlState& c) {
        const std::string* stored = text_of(c.data);
        if (!stored)
            return UI_ERROR_WRONG_TYPE;
        // There is no room even for the NUL, and size - 1 below would wrap to a huge limit.
        if (size == 0)
            return 0;
        const std::size_t n = utf8_prefix_size(*stored, size - 1);
        std::memcpy(text, stored->data(), n);
        text[n] = '\0';
        return 0;
    });
}

// The caller holds mutex_. An ID is listed once however often its control changes, so the view
// gets one update with the latest state.
int PanelModel::mark_changed_locked(int id) {
    if (std::find(changed_.begin(), changed_.end(), id) == changed_.end())
        changed_.push_back(id);
    return 0;
}

// Notifies with the lock released, so a listener may call back into the model.
template <typename Change> int PanelModel::update(int id, Change&& change) {
    // Copied under the lock, since another thread may replace or clear listener_ before the call.
    // For the same reason a copy taken just before discard may still run once after it.
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        int error = 0;
        ControlState* control = find_locked(id, error);
        if (!control)
            return error;
        // The change returns a negative error, kUnchanged or 0. An error is neither marked nor
        // announced, so a change must check its input before it alters the control.
        const int result = change(*control);
        if (result < 0)
            return result;
        if (result == kUnchanged)
            return 0;
        mark_changed_locked(id);
        listener = listener_;
    }
    if (listener)
        listener();
    return 0;
}

namespace {

// An indicator's value set shows the number again in place of any text.
int set_indicator(IndicatorData& indicator, double value) {
    // Removing the text alters the display even when the number stays the same: setting 5.0 again
    // over a shown text must return 0, not kUnchanged.
    const bool had_text = !indicator.text.empty();
    indicator.text.clear();
    const int result = assign(indicator.value, value);
    return had_text ? 0 : result;
}

} // namespace

int PanelModel::set_int(int id, int value) {
    return update(id, [value](ControlState& c) {
        if (auto* indicator = std::get_if<IndicatorData>(&c.data))
            return set_indicator(*indicator, static_cast<double>(value));
        // A ring takes only values from its own list; any other is refused and the present value
        // stays.
        if (auto* ring = std::get_if<RingData>(&c.data)) {
            if (std::find(ring->values.begin(), ring->values.end(), value) == ring->values.end())
                return UI_ERROR_BAD_ATTRIBUTE;
            return assign(ring->value, value);
        }
        // Any nonzero value is stored as 1, so setting 7 and then 1 counts as one change.
        if (auto* two = std::get_if<TwoStateData>(&c.data))
            return assign(two->value, value != 0 ? 1 : 0);
        if (auto* field = std::get_if<NumberFieldData>(&c.data))
            return assign(field->value, value);
        return UI_ERROR_WRONG_TYPE;
    });
}

// Only an indicator takes a double; the int kinds refuse it instead of rounding.
int PanelModel::set_double(int id, double value) {
    return update(id, [value](ControlState& c) {
        auto* indicator = std::get_if<IndicatorData>(&c.data);
        return indicator ? set_indicator(*indicator, value) : UI_ERROR_WRONG_TYPE;
    });
}

int PanelModel::set_text(int id, const char* text) {
    // Null counts as empty text. A view into the caller's buffer is enough, because update runs
    // the lambda before it returns.
    const std::string_view given = text ? text : "";
    return update(id, [given](ControlState& c) {
        // A reading in the digits its meter gives; the value stays as it was set.
        if (auto* indicator = std::get_if<IndicatorData>(&c.data))
            return assign(indicator->text, std::string(given));
        // Must come before text_of, which also finds a text box's text and would have it replaced
        // instead of extended.
        if (auto* box = std::get_if<TextBoxData>(&c.data)) {
            append_to_text_box(*box, given);
            return 0;
        }
        std::string* stored = text_of(c.data);
        return stored ? assign(*stored, std::string(given)) : UI_ERROR_WRONG_TYPE;
    });
}

int PanelModel::set_reading(int id, double value, const char* shown) {
    const std::string text = shown ? shown : "";
    return update(id, [value, &text](ControlState& c) {
        auto* indicator = std::get_if<IndicatorData>(&c.data);
        if (!indicator)
            return UI_ERROR_WRONG_TYPE;
        // Both assignments run before the test, so an unchanged value cannot keep a new text from
        // being stored.
        const int value_result = assign(indicator->value, value);
        const int text_result = assign(indicator->text, text);
        return value_result == kUnchanged && text_result == kUnchanged ? kUnchanged : 0;
    });
}

int PanelModel::set_attribute(int id, int attribute, int value) {
    return update(id, [attribute, value](ControlState& c) {
        // Dimming applies to every kind of control, so it is handled before the kind is looked at.
        if (attribute == ATTR_DIMMED)
            return assign(c.dimmed, value != 0);
        auto* chart = std::get_if<ChartData>(&c.data);
        // An X-Y chart is refused here too, as it has no points_per_screen in this model.
        if (attribute != ATTR_POINTS_PER_SCREEN || !chart)
            return UI_ERROR_BAD_ATTRIBUTE;
        if (value < kMinPointsPerScreen || value > kMaxPointsPerScreen)
            return UI_ERROR_BAD_ATTRIBUTE;
        return assign(chart->points_per_screen, value);
    });
}

int PanelModel::plot_point(int id, double value) {
    return update(id, [value](ControlState& c) {
        auto* chart = std::get_if<ChartData>(&c.data);
        if (!chart)
            return UI_ERROR_WRONG_TYPE;
        // The queue is bounded in case the view does not collect for a long time; the oldest
        // points go first.
        chart->pending_points.push_back(value);
        if (chart->pending_points.size() > kChartHistory)
            chart->pending_points.pop_front();
        // Counts dropped points too, so point_count less the queue's size is the position of the
        // first waiting point. Five points beyond a full queue put it at 5.
        ++chart->point_count;
        return 0;
    });
}

namespace {

// The limit covers trace starts and points together, because they share the queue that keeps their
// order.
void add_xy_entry(XYChartData& chart, XYEntry entry) {
    chart.pending.push_back(std::move(entry));
    if (chart.pending.size() > kChartHistory)
        chart.pending.pop_front();
}

} // namespace

int PanelModel::start_xy_trace(int id, const char* label) {
    return update(id, [label](ControlState& c) {
        auto* chart = std::get_if<XYChartData>(&c.data);
        if (!chart)
            return UI_ERROR_WRONG_TYPE;
        XYEntry entry;
        // A point's entry leaves new_trace empty, so a missing or empty label becomes a space to
        // keep the entry a trace start.
        entry.new_trace = label && *label ? label : " ";
        add_xy_entry(*chart, std::move(entry));
        return 0;
    });
}

int PanelModel::plot_xy(int id, double x, double y) {
    return update(id, [x, y](ControlState& c) {
        auto* chart = std::get_if<XYChartData>(&c.data);
        if (!chart)
            return UI_ERROR_WRONG_TYPE;
        add_xy_entry(*chart, {x, y, {}});
        return 0;
    });
}

int PanelModel::clear_chart(int id) {
    return update(id, [](ControlState& c) {
        if (auto* chart = std::get_if<ChartData>(&c.data)) {
            chart->pending_points.clear();
            chart->pending_sweep_marks.clear();
            // Positions start again from 0, which is why the waiting points and marks, counted on
            // the old total, are emptied with it.
            chart->point_count = 0;
            // Points plotted after the clear join the same update as this flag, so the view has to
            // clear before it adds them.
            chart->cleared = true;
            chart->follow_requested = true;
            return 0;
        }
        if (auto* chart = std::get_if<XYChartData>(&c.data)) {
            chart->pending.clear();
            chart->cleared = true;
            chart->follow_requested = true;
            return 0;
        }
        return UI_ERROR_WRONG_TYPE;
    });
}

// Only raises a request, which the next update hands over and resets. Asking again before then
// still calls the listener.
int PanelModel::follow_chart(int id) {
    return update(id, [](ControlState& c) {
        if (auto* chart = std::get_if<ChartData>(&c.data))
            chart->follow_requested = true;
        else if (auto* xy = std::get_if<XYChartData>(&c.data))
            xy->follow_requested = true;
        else
            return UI_ERROR_WRONG_TYPE;
        return 0;
    });
}

// A mark is the position of the next point: after 10 points it is 10, and the break falls before
// the eleventh. Once the list of waiting marks is full, further ones are ignored.
int PanelModel::mark_sweep_start(int id) {
    return update(id, [](ControlState& c) {
        auto* chart = std::get_if<ChartData>(&c.data);
        if (!chart)
            return UI_ERROR_WRONG_TYPE;
        // A chart with no points yet needs no break.
        if (chart->point_count > 0 && chart->pending_sweep_marks.size() < kChartHistory)
            chart->pending_sweep_marks.push_back(chart->point_count);
        return 0;
    });
}

// Works from the value in the model, not from what is being typed. Numbers are kept as decimal
// text, so both kinds of field share one history type.
int PanelModel::remember_value(int id) {
    return update(id, [](ControlState& c) {
        if (auto* field = std::get_if<TextFieldData>(&c.data))
            remember(field->history, field->history_changed, field->text);
        else if (auto* number = std::get_if<NumberFieldData>(&c.data))
            remember(number->history, number->history_changed, std::to_string(number->value));
        else
            return UI_ERROR_WRONG_TYPE;
        return 0;
    });
}

// Gives the callback even for a dimmed control. Null can mean no callback, an unknown ID or a
// discarded panel.
CtrlCallbackPtr PanelModel::callback(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control ? control->callback : nullptr;
}

// Null for a dimmed control as well, with the flag and the pointer read under one lock so they
// belong together.
CtrlCallbackPtr PanelModel::commit_callback(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control && !control->dimmed ? control->callback : nullptr;
}

// For input the view already shows, so a stored value is neither marked nor announced. A dimmed
// control refuses it and is marked instead, which makes the next update overwrite what the
// operator entered.
template <typename Store> void PanelModel::store_from_operator(int id, Store&& store) {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        int error = 0;
        ControlState* control = find_locked(id, error);
        if (!control)
            return;
        if (!control->dimmed) {
            store(*control);
            return;
        }
        // Dimmed here but not yet on screen: the view shows the model's value again.
        mark_changed_locked(id);
        listener = listener_;
    }
    if (listener)
        listener();
}

// Stores the value as given, without set_int's ring check or its folding to 0 and 1, so the caller
// must pass one the control can hold.
void PanelModel::store_from_operator_int(int id, int value) {
    store_from_operator(id, [value](ControlState& c) {
        if (int* stored = int_of(c.data))
            *stored = value;
    });
}

void PanelModel::store_from_operator_text(int id, const std::string& text) {
    store_from_operator(id, [&text](ControlState& c) {
        if (std::string* stored = text_of(c.data))
            *stored = text;
        // The view holds the operator's text already; a later addition goes after it.
        if (auto* box = std::get_if<TextBoxData>(&c.data)) {
            // A count left from a longer text would be wrong for the new one: 30 unseen bytes
            // against a text of 10 would put take_update's start below zero.
            box->unseen = 0;
            box->dropped_lines = 0;
            box->whole = false;
        }
    });
}

// Meant for a single consumer, as whatever one call takes the next no longer finds. Several sets
// between two calls give one entry: 1, 2, 3 arrives as 3.
std::map<int, ControlChange> PanelModel::take_changes() {
    std::lock_guard lock(mutex_);
    std::map<int, ControlChange> result;
    for (int id : changed_) {
        auto it = controls_.find(id);
        if (it == controls_.end())
            continue;
        result.emplace(id, ControlChange{it->second.dimmed, take_update(it->second.data)});
    }
    // Cleared under the same lock as the reading, so a change made right afterwards is listed for
    // the next call and not lost.
    changed_.clear();
    return result;
}

// An unknown ID, another kind of control and a discarded panel all give 0, the same as an empty
// chart.
std::size_t PanelModel::chart_point_count(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    const auto* chart = control ? std::get_if<ChartData>(&control->data) : nullptr;
    return chart ? chart->point_count : 0;
}

// Changes noted before this call are not announced to the new listener; they wait for the next
// notification or a direct take_changes. An empty function turns notification off.
void PanelModel::set_change_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// The model itself lives on while someone holds it, but its setters and getters now return
// UI_ERROR_NO_SUCH_PANEL. Dropping the listener also releases whatever it captured.
void PanelModel::discard() {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    listener_ = nullptr;
}

bool PanelModel::discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
}

// The first call creates the registry; C++ guards the initialization of a function's static, so
// threads calling at once get the same one.
PanelRegistry& PanelRegistry::instance() {
    // Never destroyed: the worker thread may still call in while the process exits.
    static auto* registry = new PanelRegistry;
    return *registry;
}

int PanelRegistry::add(std::shared_ptr<PanelModel> model) {
    std::lock_guard lock(mutex_);
    // The counter only rises, so a stale handle finds nothing instead of a newer panel.
    const int handle = next_handle_++;
    panels_[handle] = std::move(model);
    return handle;
}

// Returns a shared owner, so the model stays valid for the caller even if the panel is removed
// right after the lock is released.
std::shared_ptr<PanelModel> PanelRegistry::find(int handle) const {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(handle);
    return it == panels_.end() ? nullptr : it->second;
}

// Only takes the panel off the list and gives it to the caller; it does not discard the model. A
// second removal of the same handle returns null.
std::shared_ptr<PanelModel> PanelRegistry::remove(int handle) {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(handle);
    if (it == panels_.end())
        return nullptr;
    // Copied before the erase, which destroys the map's own pointer and makes the iterator
    // invalid.
    auto model = it->second;
    panels_.erase(it);
    return model;
}

} // namespace sb::ui
