// The layout loader: Designer form to panel model and widgets.
#include "platform/ui/qt/layout_loader.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <initializer_list>

#include "platform/system/whole_file.h"
#include "platform/ui/qt/form_builder.h"
#include "platform/ui/qt/ui_widgets.h"

namespace sb::ui {

namespace {

// Far more than any panels a person draws; a larger file is no layout.
constexpr std::size_t kLayoutSizeLimit = 16 * 1024 * 1024;

ControlKind kind_of(QWidget* widget) {
    if (qobject_cast<StripChart*>(widget))
        return ControlKind::Chart;
    if (qobject_cast<LedIndicator*>(widget))
        return ControlKind::Led;
    if (qobject_cast<NumericIndicator*>(widget))
        return ControlKind::DoubleIndicator;
    if (qobject_cast<QSpinBox*>(widget))
        return ControlKind::IntField;
    if (qobject_cast<QLineEdit*>(widget))
        return ControlKind::TextField;
    if (qobject_cast<QPlainTextEdit*>(widget))
        return widget->property("appendsText").toBool() ? ControlKind::TextBox
                                                        : ControlKind::TextField;
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QStatusBar*>(widget))
        return ControlKind::Message;
    if (qobject_cast<QCheckBox*>(widget))
        return ControlKind::Switch;
    if (qobject_cast<QComboBox*>(widget))
        return ControlKind::Ring;
    if (qobject_cast<QPushButton*>(widget))
        return ControlKind::Button;
    throw LoadError{"control " + widget->objectName().toStdString() + " is a " +
                    widget->metaObject()->className() + ", which no control kind uses"};
}
const CallbackBinding* find_binding(const CallbackBinding* callbacks, std::size_t count,
                                    const std::string& name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == callbacks[i].name)
            return &callbacks[i];
    return nullptr;
}

QString resolve_layout_path(const char* file_name) {
    const QString name = QString::fromUtf8(file_name);
    if (QFileInfo(name).isAbsolute() || QFileInfo::exists(name))
        return name;
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(name);
    if (QFileInfo::exists(beside))
        return beside;
#ifdef SOURCEBENCH_DATA_DIR
    // Last, so that an operator's edited copy in either place above wins over the installed one.
    const QString installed = QDir(QStringLiteral(SOURCEBENCH_DATA_DIR)).filePath(name);
    if (QFileInfo::exists(installed))
        return installed;
#endif
    return name;
}

// The last form built, holding the panels not yet handed out: a file holds every panel, and
// the program asks for them one by one, so each is built once from one parse.
struct FormCache {
    QString path;
    QDateTime modified;
    qint64 size = 0;
    std::unique_ptr<QWidget> root;
};

// Never destroyed: widgets may not outlive the application object.
FormCache& form_cache() {
    static auto* cache = new FormCache;
    return *cache;
}

QWidget* find_panel(QWidget* root, int resource_id) {
    for (QObject* child : root->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget)
            continue;
        bool ok = false;
        const int id = widget->property("panelResource").toInt(&ok);
        if (ok && id == resource_id)
            return widget;
    }
    return nullptr;
}

std::string describe(QWidget* widget) {
    return widget->objectName().isEmpty() ? std::string(widget->metaObject()->className())
                                          : widget->objectName().toStdString();
}

ControlState initial_state(QWidget* widget, ControlKind kind) {
    ControlState state;
    state.kind = kind;
    state.dimmed = !widget->isEnabled();
    switch (kind) {
    case ControlKind::IntField:
        state.int_value = static_cast<QSpinBox*>(widget)->value();
        break;
    case ControlKind::TextField:
    case ControlKind::TextBox:
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            state.text = edit->text().toStdString();
        else
            state.text = static_cast<QPlainTextEdit*>(widget)->toPlainText().toStdString();
        break;
    case ControlKind::Message:
        if (auto* label = qobject_cast<QLabel*>(widget))
            state.text = label->text().toStdString();
        break;
    case ControlKind::Switch:
    case ControlKind::Led:
        state.int_value = static_cast<QAbstractButton*>(widget)->isChecked() ? 1 : 0;
        break;
    case ControlKind::Ring: {
        auto* ring = static_cast<QComboBox*>(widget);
        // Designer keeps no item data, so the form lists the values in a property.
        const QStringList listed =
            widget->property("itemValues").toString().split(',', Qt::SkipEmptyParts);
        for (int i = 0; i < ring->count(); ++i) {
            if (!ring->itemData(i).isValid() && i < listed.size())
                ring->setItemData(i, listed[i].trimmed().toInt());
            bool ok = false;
            const int value = ring->itemData(i).toInt(&ok);
            if (!ok)
                throw LoadError{"ring " + describe(widget) + " has an item without an int value"};
            state.ring_values.push_back(value);
        }
        state.int_value = ring->currentData().toInt();
        break;
    }
    case ControlKind::Chart: {
        auto* chart = static_cast<StripChart*>(widget);
        chart->yAxis->setLabel(widget->property("axisLabel").toString());
        if (const QString title = widget->property("title").toString(); !title.isEmpty())
            chart->set_title(title);
        bool ok = false;
        const int points = widget->property("pointsPerScreen").toInt(&ok);
        if (ok && points >= kMinPointsPerScreen && points <= kMaxPointsPerScreen)
            chart->set_points_per_screen(points);
        state.points_per_screen = chart->points_per_screen();
        break;
    }
    case ControlKind::DoubleIndicator:
        // Shown again now that the form's unit and digits are set.
        static_cast<NumericIndicator*>(widget)->set_value(0.0);
        break;
    case ControlKind::Button:
        break;
    }
    return state;
}
void run_chart_action(const QString& action, QWidget* panel) {
    std::vector<StripChart*> charts;
    for (StripChart* chart : panel->findChildren<StripChart*>())
        charts.push_back(chart);
    if (charts.empty())
        return;
    charts = sibling_charts(charts.front());
    if (action == "fit") {
        for (StripChart* chart : charts)
            chart->fit_values();
    } else if (action == "savePng") {
        const QString path = QFileDialog::getSaveFileName(panel, "Save charts", "", "PNG (*.png)");
        if (!path.isEmpty())
            save_charts_png(path, charts);
    } else if (action == "saveCsv") {
        const QString path = QFileDialog::getSaveFileName(panel, "Save charts", "", "CSV (*.csv)");
        if (!path.isEmpty())
            save_charts_csv(path, {charts.begin(), charts.end()});
    }
}

// The parts the program never sees: volts beside counts, the chart buttons that only the
// view can do (fit, save), extra shortcuts.
void wire_view_parts(QWidget* panel) {
    for (CountVolts* volts : panel->findChildren<CountVolts*>()) {
        const QString field_name = volts->property("countsOf").toString();
        auto* field = panel->findChild<QSpinBox*>(field_name);
        bool ok = false;
        const double counts_per_volt = volts->property("countsPerVolt").toDouble(&ok);
        if (!field || !ok || counts_per_volt == 0)
            throw LoadError{"volts " + describe(volts) + " name no count field and scale"};
        volts->follow(field, counts_per_volt);
    }
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (label->property("changesOften").toBool())
            new LabelHolder(label);
    }
    for (QPushButton* button : panel->findChildren<QPushButton*>()) {
        if (const QString action = button->property("chartAction").toString(); !action.isEmpty())
            QObject::connect(button, &QPushButton::clicked, panel,
                             [action, panel] { run_chart_action(action, panel); });
    }
    for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
        // Beside its mnemonic, a button may have a key of its own; a switch one that only
        // turns it off.
        const QString key = button->property("keyShortcut").toString();
        const QString off_key = button->property("offShortcut").toString();
        if (!key.isEmpty()) {
            auto* shortcut = new QShortcut(QKeySequence(key), panel);
            QObject::connect(shortcut, &QShortcut::activated, button, [button] {
                if (button->isEnabled())
                    button->click();
            });
        }
        if (!off_key.isEmpty()) {
            auto* shortcut = new QShortcut(QKeySequence(off_key), panel);
            QObject::connect(shortcut, &QShortcut::activated, button, [button] {
                if (button->isEnabled() && button->isChecked())
                    button->click();
            });
        }
    }
}

const char* kind_name(ControlKind kind) {
    switch (kind) {
    case ControlKind::IntField:
        return "a number field";
    case ControlKind::TextField:
        return "a text field";
    case ControlKind::Switch:
        return "a switch";
    case ControlKind::Led:
        return "an LED";
    case ControlKind::DoubleIndicator:
        return "a numeric indicator";
    case ControlKind::Ring:
        return "a ring";
    case ControlKind::Button:
        return "a button";
    case ControlKind::Chart:
        return "a strip chart";
    case ControlKind::Message:
        return "a message";
    case ControlKind::TextBox:
        return "a text box";
    }
    return "a control";
}

struct UseKinds {
    ControlUse use;
    const char* wanted; // as the refusal names it
    std::initializer_list<ControlKind> kinds;
};

const UseKinds kUseKinds[] = {
    {CONTROL_INT_FIELD, "a number field", {ControlKind::IntField}},
    {CONTROL_TEXT_FIELD, "a text field", {ControlKind::TextField}},
    {CONTROL_TEXT_SHOWN,
     "a control that shows text",
     {ControlKind::TextField, ControlKind::TextBox, ControlKind::Message}},
    {CONTROL_DOUBLE, "a numeric indicator", {ControlKind::DoubleIndicator}},
    {CONTROL_SWITCH, "a switch", {ControlKind::Switch}},
    {CONTROL_LED, "an LED", {ControlKind::Led}},
    {CONTROL_RING, "a ring", {ControlKind::Ring}},
    {CONTROL_CHART, "a strip chart", {ControlKind::Chart}},
};

// Every control the program uses is there, of a kind its use fits: a missing one would make
// each read of it fail, and the program would go on with what the read left behind.
void check_required(int resource_id, const std::map<int, ControlKind>& kinds,
                    const LoadRules& rules) {
    for (std::size_t i = 0; i < rules.required_count; ++i) {
        const RequiredControl& need = rules.required[i];
        if (need.panel != resource_id)
            continue;
        const std::string named =
            need.name ? std::string(need.name) + " (control " + std::to_string(need.control) + ")"
                      : "control " + std::to_string(need.control);
        const std::string panel = std::string("panel ") + need.panel_name;
        const auto found = kinds.find(need.control);
        if (found == kinds.end())
            throw LoadError{panel + " has no " + named};
        for (const UseKinds& use : kUseKinds) {
            if (use.use != need.use)
                continue;
            bool fits = false;
            for (ControlKind kind : use.kinds)
                fits = fits || kind == found->second;
            if (!fits)
                throw LoadError{panel + ": " + named + " is " + kind_name(found->second) +
                                ", where the program needs " + use.wanted};
        }
    }
}

} // namespace

LoadedPanel load_layout(const char* file_name, int resource_id, const LoadRules& rules) {
    const CallbackBinding* callbacks = rules.callbacks;
    const std::size_t callback_count = rules.callback_count;
    const QString path = resolve_layout_path(file_name);
    FormCache& cache = form_cache();
    const QFileInfo info(path);
    const bool cached = cache.root && cache.path == path && cache.modified == info.lastModified() &&
                        cache.size == info.size() && find_panel(cache.root.get(), resource_id);
    if (!cached) {
        const sb::system::WholeFile read =
            sb::system::read_regular_file(QFile::encodeName(path).constData(), kLayoutSizeLimit);
        if (!read.ok)
            throw LoadError{"cannot open: " + read.error};
        QByteArray bytes = QByteArray::fromStdString(read.data);
        QBuffer file(&bytes);
        file.open(QIODevice::ReadOnly);
        std::unique_ptr<QWidget> root = build_form(file);
        cache = FormCache{path, info.lastModified(), info.size(), std::move(root)};
    }
    QWidget* panel = find_panel(cache.root.get(), resource_id);
    if (!panel)
        throw LoadError{"no panel with resource ID " + std::to_string(resource_id)};

    PanelCallbackPtr panel_callback = nullptr;
    const QString panel_callback_name = panel->property("callback").toString();
    if (!panel_callback_name.isEmpty()) {
        const CallbackBinding* binding =
            find_binding(callbacks, callback_count, panel_callback_name.toStdString());
        if (!binding || !binding->panel)
            throw LoadError{"panel " + std::to_string(resource_id) + " names callback '" +
                            panel_callback_name.toStdString() +
                            "', which the program does not have"};
        panel_callback = binding->panel;
    }

    auto model = std::make_shared<PanelModel>(resource_id, panel_callback);
    std::map<int, QWidget*> controls;
    std::map<int, ControlKind> kinds;
    for (QWidget* widget : panel->findChildren<QWidget*>()) {
        bool ok = false;
        const int id = widget->property("ctrlId").toInt(&ok);
        if (!ok)
            continue;
        if (auto [it, inserted] = controls.emplace(id, widget); !inserted)
            throw LoadError{"control ID " + std::to_string(id) + " appears twice on panel " +
                            std::to_string(resource_id) + " (" + describe(it->second) + " and " +
                            describe(widget) + ")"};
        ControlState state = initial_state(widget, kind_of(widget));
        const QString callback_name = widget->property("callback").toString();
        if (!callback_name.isEmpty()) {
            const CallbackBinding* binding =
                find_binding(callbacks, callback_count, callback_name.toStdString());
            if (!binding || !binding->control)
                throw LoadError{"control " + describe(widget) + " names callback '" +
                                callback_name.toStdString() + "', which the program does not have"};
            state.callback = binding->control;
        }
        kinds[id] = state.kind;
        model->add_control(id, std::move(state));
    }

    check_required(resource_id, kinds, rules);
    wire_view_parts(panel);

    // The form's geometry of a panel is where and how big its window first appears.
    const QRect placed = panel->geometry();
    panel->setParent(nullptr, Qt::Window);
    panel->move(placed.topLeft());
    panel->resize(placed.size().expandedTo(panel->sizeHint()));
    return {std::move(model), panel, std::move(controls)};
}

} // namespace sb::ui
