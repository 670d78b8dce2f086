// The control kinds of the view in one table: the widget class each is made of (Qt's form
// loader makes it by that class's name), what it starts with from the form, how a change from
// the model shows on it, and how the operator's input reaches the model. A kind is one row.
#pragma once

#include <QObject>
#include <QWidget>
#include <functional>
#include <string>

#include "platform/ui/ui_model.h"

namespace sb::ui {

// A Message shows the text the program sets last; a TextBox adds each text set to it.
enum class ControlKind {
    IntField,
    TextField,
    Switch,
    Led,
    DoubleIndicator,
    Ring,
    Button,
    Chart,
    XYChart,
    Message,
    TextBox
};

// What the operator's input on one control does: the value kept, the callback run.
struct OperatorInput {
    std::function<void(int)> store_int;
    std::function<void(const std::string&)> store_text;
    std::function<void()> commit;
};

struct ControlKindEntry {
    ControlKind kind;
    const char* name; // as a refusal names the kind
    bool (*is)(QWidget* widget);
    // From the form's widget; throws LoadError where the form gives the kind no state.
    ControlState (*initial)(QWidget* widget);
    void (*apply)(QWidget* widget, const ControlUpdate& update);
    // Null where the operator cannot change the control.
    void (*connect_input)(QWidget* widget, QObject* context, const OperatorInput& input);
};

// The first row whose class the widget is; null for a widget no kind uses.
const ControlKindEntry* control_kind_of(QWidget* widget);

} // namespace sb::ui
