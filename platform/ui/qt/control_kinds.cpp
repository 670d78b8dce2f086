/*
 * Ties the widgets of a form to the model's controls through one table of functions.
 * control_kind_of picks a widget's row; the row's functions then read the starting state from the
 * form, show the model's updates and pass the operator's input to the OperatorInput callbacks. The
 * functions cast the widget without a check, so they may be called only for a widget that passed
 * their own row's test. Where a control both stores a value and commits on the same signal, it
 * stores first, so that the callback finds the new value.
 */
#include "platform/ui/qt/control_kinds.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <iterator>
#include <variant>

#include "platform/ui/qt/layout_loader.h"
#include "platform/ui/qt/ui_widgets.h"

namespace sb::ui {

namespace {

// True for classes derived from Widget too, which is why the order of the rows in the table
// matters.
template <typename Widget> bool is_a(QWidget* widget) {
    return qobject_cast<Widget*>(widget) != nullptr;
}

// A text edit without the property reads as false here and falls through to the later row, where
// it becomes a text field.
bool is_text_box(QWidget* widget) {
    return is_a<QPlainTextEdit>(widget) && widget->property("appendsText").toBool();
}

// The one place a widget's kind and the model's update for it meet; the model hands each kind
// its own update.
template <typename Update> const Update& update_as(const ControlUpdate& update) {
    // Throws std::bad_variant_access if the update is of another kind, so a row paired with the
    // wrong update type fails at once instead of showing wrong data.
    return std::get<Update>(update);
}

ControlState state_of(ControlData data) {
    ControlState state;
    state.data = std::move(data);
    return state;
}

// Number fields.

ControlState initial_number_field(QWidget* widget) {
    return state_of(NumberFieldData{static_cast<QSpinBox*>(widget)->value(), {}, false});
}

void apply_number_field(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<NumberFieldUpdate>(update);
    auto* field = static_cast<QSpinBox*>(widget);
    field->setValue(u.value);
    // Told directly, because the view blocks the field's signals while it applies and setValue
    // then sends no valueChanged.
    CountVolts::field_set(field);
    // No history in the update leaves the offered values as they are; an empty one is still passed
    // on and clears them.
    if (u.history)
        offer_history(field, *u.history);
}

void connect_number_field(QWidget* widget, QObject* context, const OperatorInput& input) {
    // A change is stored but not committed, unlike a switch's or a ring's.
    QObject::connect(static_cast<QSpinBox*>(widget), &QSpinBox::valueChanged, context,
                     input.store_int);
}

// Text fields: a line edit, or a text edit that shows the last text set.

ControlState initial_line_edit(QWidget* widget) {
    return state_of(
        TextFieldData{static_cast<QLineEdit*>(widget)->text().toStdString(), {}, false});
}

void apply_line_edit(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<TextUpdate>(update);
    auto* edit = static_cast<QLineEdit*>(widget);
    const QString text = QString::fromUtf8(u.text.c_str());
    // setText moves the cursor to the end and drops the selection and the undo history, so a text
    // that is already there is left alone.
    if (edit->text() != text)
        edit->setText(text);
    if (u.history)
        offer_history(edit, *u.history);
}

void connect_line_edit(QWidget* widget, QObject* context, const OperatorInput& input) {
    auto* edit = static_cast<QLineEdit*>(widget);
    // Stores at each change of the text, so the model already holds the full text when Return
    // commits it below.
    QObject::connect(edit, &QLineEdit::textChanged, context,
                     [store = input.store_text](const QString& t) { store(t.toStdString()); });
    QObject::connect(edit, &QLineEdit::returnPressed, context, input.commit);
}

ControlState initial_text_edit(QWidget* widget) {
    return state_of(TextFieldData{
        static_cast<QPlainTextEdit*>(widget)->toPlainText().toStdString(), {}, false});
}

void apply_text_edit(QWidget* widget, const ControlUpdate& update) {
    auto* box = static_cast<QPlainTextEdit*>(widget);
    const QString text = QString::fromUtf8(update_as<TextUpdate>(update).text.c_str());
    // Setting the same text again would throw away the operator's cursor, selection and scroll
    // position.
    if (box->toPlainText() != text)
        box->setPlainText(text);
}

// Text boxes: each text set is added to the end.

ControlState initial_text_box(QWidget* widget) {
    auto* box = static_cast<QPlainTextEdit*>(widget);
    // Additions are no edits to undo, and would otherwise be kept for ever.
    box->setUndoRedoEnabled(false);
    return state_of(TextBoxData{box->toPlainText().toStdString(), 0, 0, false});
}

// Either replaces the whole text or drops lines from the top and adds to the bottom. The second
// way leaves the lines in between untouched, so a long transcript need not be rebuilt for each
// addition.
void apply_text_box(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<TextBoxUpdate>(update);
    auto* box = static_cast<QPlainTextEdit*>(widget);
    if (u.whole) {
        box->setPlainText(QString::fromUtf8(u.appended.c_str()));
    } else {
        QTextCursor cursor(box->document());
        // Groups the removal and the insertion into one change of the document.
        cursor.beginEditBlock();
        if (u.dropped_lines > 0) {
            cursor.movePosition(QTextCursor::Start);
            // Keeping the anchor at the start selects whole lines with their line breaks: for 3
            // dropped lines the selection ends where the fourth begins, and that line becomes the
            // first.
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                                static_cast<int>(u.dropped_lines));
            cursor.removeSelectedText();
        }
        cursor.movePosition(QTextCursor::End);
        // Continues the last line, as the insertion adds no line break of its own; the appended
        // text has to bring it.
        cursor.insertText(QString::fromUtf8(u.appended.c_str()));
        cursor.endEditBlock();
    }
    // A transcript shows its newest lines.
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

// Messages: a label or the status bar.

ControlState initial_label(QWidget* widget) {
    auto* label = static_cast<QLabel*>(widget);
    show_readable_text(label, label->text()); // the layout file's first text
    return state_of(MessageData{label->text().toStdString()});
}

ControlState initial_status_bar(QWidget*) {
    return state_of(MessageData{});
}

void apply_message(QWidget* widget, const ControlUpdate& update) {
    show_readable_text(widget, QString::fromUtf8(update_as<TextUpdate>(update).text.c_str()));
}

// Switches and LEDs. Switches and rings commit on their value's change, whatever made it: the
// mouse, the keyboard or an assistive technology's action. A value set by the program commits
// nothing, as the view blocks the signals while it applies.

ControlState initial_two_state(QWidget* widget) {
    // Serves both LEDs and switches through the button class they share; the state is 1 or 0.
    return state_of(TwoStateData{static_cast<QAbstractButton*>(widget)->isChecked() ? 1 : 0});
}

void apply_two_state(QWidget* widget, const ControlUpdate& update) {
    // Any value but 0 counts as on, so 5 shows the same as 1.
    static_cast<QAbstractButton*>(widget)->setChecked(update_as<IntUpdate>(update).value != 0);
}

void connect_switch(QWidget* widget, QObject* context, const OperatorInput& input) {
    QObject::connect(static_cast<QCheckBox*>(widget), &QCheckBox::toggled, context,
                     [input](bool on) {
                         input.store_int(on ? 1 : 0);
                         input.commit();
                     });
}

// Rings.

ControlState initial_ring(QWidget* widget) {
    // Gives each item an int value and lists these values for the model in item order. An item
    // that already has data keeps it; the others take the entry at their own position in the
    // property. With "10, 20" and three items without data, the first two get 10 and 20, and the
    // third has none and makes the load fail.
    auto* ring = static_cast<QComboBox*>(widget);
    RingData data;
    // Designer keeps no item data, so the form lists the values in a property.
    const QStringList listed =
        widget->property("itemValues").toString().split(',', Qt::SkipEmptyParts);
    for (int i = 0; i < ring->count(); ++i) {
        if (!ring->itemData(i).isValid() && i < listed.size())
            ring->setItemData(i, listed[i].trimmed().toInt());
        bool ok = false;
        // An item still without data leaves ok false, as does data that does not convert to an
        // int.
        const int value = ring->itemData(i).toInt(&ok);
        if (!ok)
            throw LoadError{"ring " + describe_widget(widget) +
                            " has an item without an int value"};
        data.values.push_back(value);
    }
    // The value of the item selected in the form, or 0 for a ring without items.
    data.value = ring->currentData().toInt();
    return state_of(std::move(data));
}

void apply_ring(QWidget* widget, const ControlUpdate& update) {
    auto* ring = static_cast<QComboBox*>(widget);
    // Finds the position by the value; for a value that no item has it is -1, and the ring keeps
    // its selection.
    const int index = ring->findData(update_as<IntUpdate>(update).value);
    if (index >= 0)
        ring->setCurrentIndex(index);
}

void connect_ring(QWidget* widget, QObject* context, const OperatorInput& input) {
    auto* ring = static_cast<QComboBox*>(widget);
    QObject::connect(ring, &QComboBox::currentIndexChanged, context, [input, ring](int index) {
        // The model deals in the items' values, not in their positions, so the index is translated
        // here.
        input.store_int(ring->itemData(index).toInt());
        input.commit();
    });
}

// Numeric indicators.

ControlState initial_indicator(QWidget* widget) {
    // Shown again now that the form's unit and digits are set.
    static_cast<NumericIndicator*>(widget)->set_value(0.0);
    return state_of(IndicatorData{});
}

void apply_indicator(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<IndicatorData>(update);
    auto* indicator = static_cast<NumericIndicator*>(widget);
    // A text takes the place of the number; the value is shown only while the text is empty.
    if (u.text.empty())
        indicator->set_value(u.value);
    else
        indicator->set_text(QString::fromUtf8(u.text));
}

// Strip charts and X-Y charts.

ControlState initial_chart(QWidget* widget) {
    auto* chart = static_cast<StripChart*>(widget);
    chart->yAxis->setLabel(widget->property("axisLabel").toString());
    if (const QString title = widget->property("title").toString(); !title.isEmpty())
        chart->set_title(title);
    bool ok = false;
    // A property that is missing, not a number or outside the limits leaves the chart with the
    // count it already has.
    const int points = widget->property("pointsPerScreen").toInt(&ok);
    if (ok && points >= kMinPointsPerScreen && points <= kMaxPointsPerScreen)
        chart->set_points_per_screen(points);
    ChartData data;
    // Read back from the chart, so the model starts with the count in use even when the form's was
    // refused.
    data.points_per_screen = chart->points_per_screen();
    return state_of(std::move(data));
}

// The order counts: old points go before new ones arrive, and the points per screen are set before
// the append.
void apply_chart(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<ChartUpdate>(update);
    auto* chart = static_cast<StripChart*>(widget);
    if (u.cleared)
        chart->clear_points();
    if (u.follow_requested)
        chart->set_following(true);
    if (chart->points_per_screen() != u.points_per_screen)
        chart->set_points_per_screen(u.points_per_screen);
    // This is the index of the first point sent: with a point count of 1000 and 200 points in the
    // update it is 800. The count must include the points sent, or the subtraction would wrap
    // around.
    chart->skip_to(u.point_count - u.points.size());
    chart->append_points({u.points.begin(), u.points.end()});
    // Marked after the append, so an index may name a point that came with this same update.
    for (std::size_t index : u.sweep_marks)
        chart->mark_sweep_start(index);
}

ControlState initial_xy_chart(QWidget* widget) {
    auto* chart = static_cast<XYChart*>(widget);
    chart->xAxis->setLabel(widget->property("xAxisLabel").toString());
    chart->yAxis->setLabel(widget->property("axisLabel").toString());
    if (const QString title = widget->property("title").toString(); !title.isEmpty())
        chart->set_title(title);
    return state_of(XYChartData{});
}

void apply_xy_chart(QWidget* widget, const ControlUpdate& update) {
    const auto& u = update_as<XYChartUpdate>(update);
    auto* chart = static_cast<XYChart*>(widget);
    if (u.cleared)
        chart->clear_traces();
    if (u.follow_requested)
        chart->set_following(true);
    // Replayed in the order given. An entry with a name starts a trace and its x and y are not
    // read; one without a name is a point.
    for (const XYEntry& entry : u.entries) {
        if (entry.new_trace.empty())
            chart->add_point(entry.x, entry.y);
        else
            chart->start_trace(QString::fromStdString(entry.new_trace));
    }
}

// Buttons.

ControlState initial_button(QWidget*) {
    // A button holds no value, so its state stays at the defaults.
    return {};
}

// Fills the apply column for buttons, since connect_input is the only function of a row that may
// be null.
void apply_nothing(QWidget*, const ControlUpdate&) {}

void connect_button(QWidget* widget, QObject* context, const OperatorInput& input) {
    // Runs the callback alone, as there is no value to store first.
    QObject::connect(static_cast<QPushButton*>(widget), &QPushButton::clicked, context,
                     input.commit);
}

// Our own widgets first, as they derive from Qt's: an LED is a button, an indicator a line
// edit; a text edit that adds its texts before one that shows the last.
const ControlKindEntry kControlKinds[] = {
    {ControlKind::Chart, "a strip chart", is_a<StripChart>, initial_chart, apply_chart, nullptr},
    {ControlKind::XYChart, "an X-Y chart", is_a<XYChart>, initial_xy_chart, apply_xy_chart,
     nullptr},
    {ControlKind::Led, "an LED", is_a<LedIndicator>, initial_two_state, apply_two_state, nullptr},
    {ControlKind::DoubleIndicator, "a numeric indicator", is_a<NumericIndicator>, initial_indicator,
     apply_indicator, nullptr},
    {ControlKind::IntField, "a number field", is_a<QSpinBox>, initial_number_field,
     apply_number_field, connect_number_field},
    {ControlKind::TextField, "a text field", is_a<QLineEdit>, initial_line_edit, apply_line_edit,
     connect_line_edit},
    {ControlKind::TextBox, "a text box", is_text_box, initial_text_box, apply_text_box, nullptr},
    {ControlKind::TextField, "a text field", is_a<QPlainTextEdit>, initial_text_edit,
     apply_text_edit, nullptr},
    {ControlKind::Message, "a message", is_a<QLabel>, initial_label, apply_message, nullptr},
    {ControlKind::Message, "a message", is_a<QStatusBar>, initial_status_bar, apply_message,
     nullptr},
    {ControlKind::Switch, "a switch", is_a<QCheckBox>, initial_two_state, apply_two_state,
     connect_switch},
    {ControlKind::Ring, "a ring", is_a<QComboBox>, initial_ring, apply_ring, connect_ring},
    {ControlKind::Button, "a button", is_a<QPushButton>, initial_button, apply_nothing,
     connect_button},
};

} // namespace

// Tries the rows in table order and returns a pointer into the static table, which the caller must
// not delete. A text edit's appendsText property has to be set before this call, as it decides
// between two rows.
const ControlKindEntry* control_kind_of(QWidget* widget) {
    for (const ControlKindEntry& entry : kControlKinds)
        if (entry.is(widget))
            return &entry;
    return nullptr;
}

} // namespace sb::ui
