#include "platform/ui/ui_model.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace sb::ui {

namespace {

bool holds_int(ControlKind kind) {
    return kind == ControlKind::IntField || kind == ControlKind::Switch ||
           kind == ControlKind::Led || kind == ControlKind::Ring;
}

bool holds_text(ControlKind kind) {
    return kind == ControlKind::TextField || kind == ControlKind::Message ||
           kind == ControlKind::TextBox;
}

void append_to_text_box(std::string& box, const char* text) {
    box += text;
    if (box.size() <= kTextBoxLimit)
        return;
    std::size_t cut = box.size() - kTextBoxLimit;
    const std::size_t line_end = box.find('\n', cut);
    cut = line_end == std::string::npos ? cut : line_end + 1;
    box.erase(0, cut);
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A change lambda's result for a value set to what it already was: the view has nothing to do.
constexpr int kUnchanged = 1;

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

} // namespace

std::size_t utf8_prefix_size(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // A character is at most four bytes; further back the text is not UTF-8 anyway.
    constexpr std::size_t kLongestCharacter = 4;
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < kLongestCharacter - 1 && is_continuation_byte(text[cut]))
        --cut;
    return is_continuation_byte(text[cut]) ? limit : cut;
}

PanelModel::PanelModel(int resource_id, PanelCallbackPtr panel_callback)
    : resource_id_(resource_id), panel_callback_(panel_callback) {}

void PanelModel::add_control(int id, ControlState state) {
    std::lock_guard lock(mutex_);
    controls_[id] = std::move(state);
}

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
    return const_cast<ControlState*>(std::as_const(*this).find_locked(id, error));
}

// `take` sees the control under the lock.
template <typename Take> int PanelModel::read(int id, Take&& take) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control ? take(*control) : error;
}

int PanelModel::get_int(int id, int* value) const {
    return read(id, [value](const ControlState& c) {
        if (!holds_int(c.kind))
            return UI_ERROR_WRONG_TYPE;
        *value = c.int_value;
        return 0;
    });
}

int PanelModel::get_double(int id, double* value) const {
    return read(id, [value](const ControlState& c) {
        if (c.kind == ControlKind::DoubleIndicator)
            *value = c.double_value;
        else if (holds_int(c.kind))
            *value = c.int_value;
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

int PanelModel::get_text(int id, char* text, std::size_t size) const {
    return read(id, [text, size](const ControlState& c) {
        if (!holds_text(c.kind))
            return UI_ERROR_WRONG_TYPE;
        if (size == 0)
            return 0;
        const std::size_t n = utf8_prefix_size(c.text, size - 1);
        std::memcpy(text, c.text.data(), n);
        text[n] = '\0';
        return 0;
    });
}

int PanelModel::mark_changed_locked(int id) {
    if (std::find(changed_.begin(), changed_.end(), id) == changed_.end())
        changed_.push_back(id);
    return 0;
}

// Notifies with the lock released, so a listener may call back into the model.
template <typename Change> int PanelModel::update(int id, Change&& change) {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        int error = 0;
        ControlState* control = find_locked(id, error);
        if (!control)
            return error;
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

int PanelModel::set_int(int id, int value) {
    return update(id, [value](ControlState& c) {
        if (c.kind == ControlKind::DoubleIndicator) {
            const bool had_text = !c.text.empty();
            c.text.clear();
            const int result = assign(c.double_value, static_cast<double>(value));
            return had_text ? 0 : result;
        }
        if (!holds_int(c.kind))
            return UI_ERROR_WRONG_TYPE;
        if (c.kind == ControlKind::Ring &&
            std::find(c.ring_values.begin(), c.ring_values.end(), value) == c.ring_values.end())
            return UI_ERROR_BAD_ATTRIBUTE;
        const bool two_state = c.kind == ControlKind::Switch || c.kind == ControlKind::Led;
        return assign(c.int_value, two_state ? (value != 0 ? 1 : 0) : value);
    });
}

int PanelModel::set_double(int id, double value) {
    return update(id, [value](ControlState& c) {
        if (c.kind != ControlKind::DoubleIndicator)
            return UI_ERROR_WRONG_TYPE;
        const bool had_text = !c.text.empty();
        c.text.clear();
        const int result = assign(c.double_value, value);
        return had_text ? 0 : result;
    });
}

int PanelModel::set_text(int id, const char* text) {
    return update(id, [text](ControlState& c) {
        // A reading in the digits its meter gives; the value stays as it was set.
        if (c.kind == ControlKind::DoubleIndicator)
            return assign(c.text, std::string(text ? text : ""));
        if (!holds_text(c.kind))
            return UI_ERROR_WRONG_TYPE;
        if (c.kind != ControlKind::TextBox)
            return assign(c.text, std::string(text ? text : ""));
        append_to_text_box(c.text, text ? text : "");
        return 0;
    });
}

int PanelModel::set_attribute(int id, int attribute, int value) {
    return update(id, [attribute, value](ControlState& c) {
        if (attribute == ATTR_DIMMED)
            return assign(c.dimmed, value != 0);
        if (attribute != ATTR_POINTS_PER_SCREEN || c.kind != ControlKind::Chart)
            return UI_ERROR_BAD_ATTRIBUTE;
        if (value < kMinPointsPerScreen || value > kMaxPointsPerScreen)
            return UI_ERROR_BAD_ATTRIBUTE;
        return assign(c.points_per_screen, value);
    });
}

int PanelModel::plot_point(int id, double value) {
    return update(id, [value](ControlState& c) {
        if (c.kind != ControlKind::Chart)
            return UI_ERROR_WRONG_TYPE;
        c.pending_points.push_back(value);
        if (c.pending_points.size() > kChartHistory)
            c.pending_points.pop_front();
        ++c.point_count;
        return 0;
    });
}

int PanelModel::start_xy_trace(int id, const char* label) {
    return update(id, [label](ControlState& c) {
        if (c.kind != ControlKind::XYChart)
            return UI_ERROR_WRONG_TYPE;
        XYEntry entry;
        entry.new_trace = label && *label ? label : " ";
        c.pending_xy.push_back(std::move(entry));
        if (c.pending_xy.size() > kChartHistory)
            c.pending_xy.pop_front();
        return 0;
    });
}

int PanelModel::plot_xy(int id, double x, double y) {
    return update(id, [x, y](ControlState& c) {
        if (c.kind != ControlKind::XYChart)
            return UI_ERROR_WRONG_TYPE;
        c.pending_xy.push_back({x, y, {}});
        if (c.pending_xy.size() > kChartHistory)
            c.pending_xy.pop_front();
        return 0;
    });
}

int PanelModel::clear_chart(int id) {
    return update(id, [](ControlState& c) {
        if (c.kind != ControlKind::Chart && c.kind != ControlKind::XYChart)
            return UI_ERROR_WRONG_TYPE;
        c.pending_xy.clear();
        c.pending_points.clear();
        c.pending_sweep_marks.clear();
        c.point_count = 0;
        c.cleared = true;
        c.follow_requested = true;
        return 0;
    });
}

int PanelModel::follow_chart(int id) {
    return update(id, [](ControlState& c) {
        if (c.kind != ControlKind::Chart && c.kind != ControlKind::XYChart)
            return UI_ERROR_WRONG_TYPE;
        c.follow_requested = true;
        return 0;
    });
}

int PanelModel::mark_sweep_start(int id) {
    return update(id, [](ControlState& c) {
        if (c.kind != ControlKind::Chart)
            return UI_ERROR_WRONG_TYPE;
        // A chart with no points yet needs no break.
        if (c.point_count > 0 && c.pending_sweep_marks.size() < kChartHistory)
            c.pending_sweep_marks.push_back(c.point_count);
        return 0;
    });
}

int PanelModel::remember_value(int id) {
    return update(id, [](ControlState& c) {
        std::string value;
        if (c.kind == ControlKind::TextField)
            value = c.text;
        else if (c.kind == ControlKind::IntField)
            value = std::to_string(c.int_value);
        else
            return UI_ERROR_WRONG_TYPE;
        std::erase(c.history, value);
        c.history.insert(c.history.begin(), value);
        if (c.history.size() > kHistoryLimit)
            c.history.pop_back();
        return 0;
    });
}

CtrlCallbackPtr PanelModel::callback(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control ? control->callback : nullptr;
}

CtrlCallbackPtr PanelModel::commit_callback(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control && !control->dimmed ? control->callback : nullptr;
}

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

void PanelModel::store_from_operator_int(int id, int value) {
    store_from_operator(id, [value](ControlState& c) {
        if (holds_int(c.kind))
            c.int_value = value;
    });
}

void PanelModel::store_from_operator_text(int id, const std::string& text) {
    store_from_operator(id, [&text](ControlState& c) {
        if (holds_text(c.kind))
            c.text = text;
    });
}

std::map<int, ControlState> PanelModel::take_changes() {
    std::lock_guard lock(mutex_);
    std::map<int, ControlState> result;
    for (int id : changed_) {
        auto it = controls_.find(id);
        if (it == controls_.end())
            continue;
        ControlState& c = it->second;
        // The pending points move to the view; everything else is copied.
        std::deque<double> points = std::move(c.pending_points);
        c.pending_points.clear();
        std::deque<XYEntry> xy = std::move(c.pending_xy);
        c.pending_xy.clear();
        ControlState& taken = result.emplace(id, c).first->second;
        taken.pending_points = std::move(points);
        taken.pending_xy = std::move(xy);
        c.pending_sweep_marks.clear();
        c.cleared = false;
        c.follow_requested = false;
    }
    changed_.clear();
    return result;
}

std::size_t PanelModel::chart_point_count(int id) const {
    std::lock_guard lock(mutex_);
    int error = 0;
    const ControlState* control = find_locked(id, error);
    return control ? control->point_count : 0;
}

void PanelModel::set_change_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void PanelModel::discard() {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    listener_ = nullptr;
}

bool PanelModel::discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
}

PanelRegistry& PanelRegistry::instance() {
    // Never destroyed: the worker thread may still call in while the process exits.
    static auto* registry = new PanelRegistry;
    return *registry;
}

int PanelRegistry::add(std::shared_ptr<PanelModel> model) {
    std::lock_guard lock(mutex_);
    const int handle = next_handle_++;
    panels_[handle] = std::move(model);
    return handle;
}

std::shared_ptr<PanelModel> PanelRegistry::find(int handle) const {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(handle);
    return it == panels_.end() ? nullptr : it->second;
}

std::shared_ptr<PanelModel> PanelRegistry::remove(int handle) {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(handle);
    if (it == panels_.end())
        return nullptr;
    auto model = it->second;
    panels_.erase(it);
    return model;
}

} // namespace sb::ui
