// The layout loader: Designer form to panel model and widgets. Qt's own form loader builds the
// widgets, ours among them; the program's checks run first on the file and then on what was
// built.
#include "platform/ui/qt/layout_loader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QUiLoader>
#include <QXmlStreamReader>
#include <initializer_list>

#include "platform/system/whole_file.h"
#include "platform/ui/qt/control_kinds.h"
#include "platform/ui/qt/ui_widgets.h"

namespace sb::ui {

namespace {

// Far more than any panels a person draws; a larger file is no layout.
constexpr std::size_t kLayoutSizeLimit = 16 * 1024 * 1024;

const CallbackBinding* find_binding(const CallbackBinding* callbacks, std::size_t count,
                                    const std::string& name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == callbacks[i].name)
            return &callbacks[i];
    return nullptr;
}

// An absolute name is taken as it is, even if no such file exists. A relative one is tried against
// the current directory, then the program's own directory, then the data directory where one is
// compiled in.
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
    // Found nowhere: the bare name goes back, so that opening it in load_layout() fails and gives
    // the reason.
    return name;
}

// Deeper than any form a person draws; keeps a hostile file from exhausting the stack.
constexpr int kMaxNesting = 64;
// Rows and columns of one grid; a larger index would only make the grid allocate.
constexpr int kMaxGridCells = 256;

template <typename Widget> QWidget* make_widget(QWidget* parent) {
    return new Widget(parent);
}

// Made by us in place of what Qt's loader would make: our widgets, and the group box that
// repaints its title only when a repaint reaches it.
struct OwnClass {
    const char* name;
    QWidget* (*make)(QWidget* parent);
};

// Our classes go by their own names, as Designer's plugin gives them, and by the plain names
// that earlier layouts use.
const OwnClass kOwnClasses[] = {
    {"sb::ui::LedIndicator", make_widget<LedIndicator>},
    {"sb::ui::NumericIndicator", make_widget<NumericIndicator>},
    {"sb::ui::CountVolts", make_widget<CountVolts>},
    {"sb::ui::StripChart", make_widget<StripChart>},
    {"sb::ui::XYChart", make_widget<XYChart>},
    {"LedIndicator", make_widget<LedIndicator>},
    {"NumericIndicator", make_widget<NumericIndicator>},
    {"CountVolts", make_widget<CountVolts>},
    {"StripChart", make_widget<StripChart>},
    {"XYChart", make_widget<XYChart>},
    {"QGroupBox", make_widget<PanelGroupBox>},
};

// The layouts Designer writes; Qt's loader crashed on a layout class it cannot make.
const char* const kLayoutClasses[] = {"QGridLayout", "QHBoxLayout", "QVBoxLayout", "QFormLayout"};

class FormLoader : public QUiLoader {
  public:
    QWidget* createWidget(const QString& class_name, QWidget* parent,
                          const QString& name) override {
        for (const OwnClass& own : kOwnClasses) {
            if (class_name == QLatin1String(own.name)) {
                QWidget* widget = own.make(parent);
                widget->setObjectName(name);
                return widget;
            }
        }
        return QUiLoader::createWidget(class_name, parent, name);
    }

    bool makes(const QString& class_name) const {
        for (const OwnClass& own : kOwnClasses)
            if (class_name == QLatin1String(own.name))
                return true;
        // Designer's line is a QFrame that the loader makes under this name.
        return standard_.contains(class_name) || class_name == QLatin1String("Line");
    }

  private:
    const QStringList standard_ = availableWidgets();
};

// One loader for every panel, made without Designer's plugin folders: the form needs no
// plugin (ours is for Designer), and scanning them took longer than the rest of the start-up.
FormLoader& form_loader() {
    static FormLoader* loader = [] {
        const QStringList paths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto* made = new FormLoader;
        QCoreApplication::setLibraryPaths(paths);
        made->clearPluginPaths();
        return made;
    }();
    return *loader;
}

// What Qt's loader would not say with a line, or could not survive, refused before it runs:
// XML that is not well formed, another root, a widget or layout class nobody makes, nesting past
// any form, grid places past any grid.
void check_form_file(const QByteArray& bytes, const FormLoader& loader) {
    QXmlStreamReader xml(bytes);
    const auto fail = [&xml](const QString& why) {
        throw LoadError{"not a valid form: line " + std::to_string(xml.lineNumber()) + ": " +
                        why.toStdString()};
    };
    int depth = 0;
    bool root_seen = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            --depth;
            continue;
        }
        if (!xml.isStartElement())
            continue;
        if (++depth > kMaxNesting)
            fail("elements nested deeper than " + QString::number(kMaxNesting));
        const QXmlStreamAttributes attributes = xml.attributes();
        if (!root_seen) {
            root_seen = true;
            if (xml.name() != QLatin1String("ui"))
                throw LoadError{"not a valid form: the root element is <" +
                                xml.name().toString().toStdString() + ">, not <ui>"};
        } else if (xml.name() == QLatin1String("widget")) {
            const QString class_name = attributes.value("class").toString();
            if (!loader.makes(class_name))
                fail("no widget class '" + class_name + "'");
        } else if (xml.name() == QLatin1String("layout")) {
            const QString class_name = attributes.value("class").toString();
            bool known = false;
            for (const char* layout : kLayoutClasses)
                known = known || class_name == QLatin1String(layout);
            if (!known)
                fail("no layout class '" + class_name + "'");
        } else if (xml.name() == QLatin1String("item")) {
            struct Place {
                const char* name;
                int least;
            };
            for (const Place place :
                 {Place{"row", 0}, Place{"column", 0}, Place{"rowspan", 1}, Place{"colspan", 1}}) {
                if (!attributes.hasAttribute(place.name))
                    continue;
                bool ok = false;
                const QString text = attributes.value(place.name).toString();
                const int value = text.toInt(&ok);
                if (!ok || value < place.least || value >= kMaxGridCells)
                    fail(QString("%1 %2 is outside %3 to %4")
                             .arg(place.name, text)
                             .arg(place.least)
                             .arg(kMaxGridCells - 1));
            }
        }
    }
    if (xml.hasError())
        fail(xml.errorString());
    if (!root_seen)
        fail("the file holds no form");
}

// Qt's loader tells what it could not make only in warnings; those are gathered here, so that
// a widget left out refuses the form and start-up says so in one line.
std::vector<QString>& loader_warnings() {
    static auto* warnings = new std::vector<QString>;
    return *warnings;
}

std::unique_ptr<QWidget> load_form(const QByteArray& bytes, const QDir& folder) {
    FormLoader& loader = form_loader();
    // Images and icons the form names by a relative path are beside the file.
    loader.setWorkingDirectory(folder);
    check_form_file(bytes, loader);
    QByteArray copy = bytes;
    QBuffer file(&copy);
    file.open(QIODevice::ReadOnly);
    loader_warnings().clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg && type != QtInfoMsg)
                loader_warnings().push_back(text.simplified());
        });
    std::unique_ptr<QWidget> root(loader.load(&file));
    qInstallMessageHandler(previous);
    if (!root) {
        const std::string why = loader.errorString().toStdString();
        throw LoadError{"not a valid form: " + (why.empty() && !loader_warnings().empty()
                                                    ? loader_warnings().front().toStdString()
                                                    : why)};
    }
    for (const QString& warning : loader_warnings())
        if (warning.contains("unable to create"))
            throw LoadError{"not a valid form: " + warning.toStdString()};
    return root;
}

// Each control callback of the program is bound to exactly one control of the form: a second
// control would do the first one's work unseen, and one bound to none could never run.
void check_callbacks_bound_once(QWidget* root, const LoadRules& rules) {
    std::map<std::string, std::vector<QWidget*>> bound;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        bool ok = false;
        widget->property("ctrlId").toInt(&ok);
        const QString callback = widget->property("callback").toString();
        if (!ok || callback.isEmpty())
            continue;
        const CallbackBinding* binding =
            find_binding(rules.callbacks, rules.callback_count, callback.toStdString());
        if (!binding || !binding->control)
            throw LoadError{"control " + describe_widget(widget) + " names callback '" +
                            callback.toStdString() + "', which the program does not have"};
        bound[callback.toStdString()].push_back(widget);
    }
    for (std::size_t i = 0; i < rules.callback_count; ++i) {
        const CallbackBinding& binding = rules.callbacks[i];
        if (!binding.control)
            continue;
        const std::vector<QWidget*>& controls = bound[binding.name];
        if (controls.empty())
            throw LoadError{std::string("callback '") + binding.name + "' is bound to no control"};
        if (controls.size() > 1)
            throw LoadError{std::string("callback '") + binding.name + "' is bound twice (" +
                            describe_widget(controls[0]) + " and " + describe_widget(controls[1]) +
                            ")"};
    }
}

// The last form built, holding the panels not yet handed out: a file holds every panel, and
// the program asks for them one by one, so each is built once from one parse.
struct FormCache {
    QString path;
    // Time and size together tell whether the file was edited since the parse; a change of either
    // makes load_layout() parse it again.
    QDateTime modified;
    qint64 size = 0;
    // Loses a child with each panel handed out; what is left belongs to the cache and goes when
    // the next parse replaces it.
    std::unique_ptr<QWidget> root;
};

// Never destroyed: widgets may not outlive the application object.
FormCache& form_cache() {
    static auto* cache = new FormCache;
    return *cache;
}

// Looks at direct children only, so a panel must sit right under the form's root. A widget without
// the property fails the conversion and is passed over, so it cannot be mistaken for a panel with
// ID 0.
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

// The parts the program never sees: volts beside counts, the chart buttons (follow, fit,
// save), extra shortcuts.
void wire_view_parts(QWidget* panel) {
    if (const auto strips = panel->findChildren<StripChart*>(); strips.size() > 1)
        StripChart::share_keys({strips.begin(), strips.end()});
    for (CountVolts* volts : panel->findChildren<CountVolts*>()) {
        const QString field_name = volts->property("countsOf").toString();
        auto* field = panel->findChild<QSpinBox*>(field_name);
        bool ok = false;
        const double counts_per_volt = volts->property("countsPerVolt").toDouble(&ok);
        if (!field || !ok || counts_per_volt == 0)
            throw LoadError{"volts " + describe_widget(volts) + " name no count field and scale"};
        volts->follow(field, counts_per_volt);
    }
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (label->property("changesOften").toBool())
            new LabelHolder(label);
    }
    wire_chart_buttons(panel);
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
    {CONTROL_XY_CHART, "an X-Y chart", {ControlKind::XYChart}},
};

// Every control the program uses is there, of a kind its use fits: a missing one would make
// each read of it fail, and the program would go on with what the read left behind.
void check_required(int resource_id, const std::map<int, const ControlKindEntry*>& kinds,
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
                fits = fits || kind == found->second->kind;
            if (!fits)
                throw LoadError{panel + ": " + named + " is " + found->second->name +
                                ", where the program needs " + use.wanted};
        }
    }
}

} // namespace

std::string describe_widget(QWidget* widget) {
    return widget->objectName().isEmpty() ? std::string(widget->metaObject()->className())
                                          : widget->objectName().toStdString();
}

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
        std::unique_ptr<QWidget> root =
            load_form(QByteArray::fromStdString(read.data), QFileInfo(path).absoluteDir());
        check_callbacks_bound_once(root.get(), rules);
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
    std::map<int, const ControlKindEntry*> kinds;
    for (QWidget* widget : panel->findChildren<QWidget*>()) {
        bool ok = false;
        const int id = widget->property("ctrlId").toInt(&ok);
        if (!ok)
            continue;
        if (auto [it, inserted] = controls.emplace(id, widget); !inserted)
            throw LoadError{"control ID " + std::to_string(id) + " appears twice on panel " +
                            std::to_string(resource_id) + " (" + describe_widget(it->second) +
                            " and " + describe_widget(widget) + ")"};
        const ControlKindEntry* kind = control_kind_of(widget);
        if (!kind)
            throw LoadError{"control " + widget->objectName().toStdString() + " is a " +
                            widget->metaObject()->className() + ", which no control kind uses"};
        ControlState state = kind->initial(widget);
        state.dimmed = !widget->isEnabled();
        const QString callback_name = widget->property("callback").toString();
        if (!callback_name.isEmpty()) {
            const CallbackBinding* binding =
                find_binding(callbacks, callback_count, callback_name.toStdString());
            if (!binding || !binding->control)
                throw LoadError{"control " + describe_widget(widget) + " names callback '" +
                                callback_name.toStdString() + "', which the program does not have"};
            state.callback = binding->control;
        }
        kinds[id] = kind;
        model->add_control(id, std::move(state));
    }

    check_required(resource_id, kinds, rules);
    wire_view_parts(panel);

    // The form's geometry of a panel is where and how big its window first appears.
    const QRect placed = panel->geometry();
    panel->setParent(nullptr, Qt::Window);
    panel->move(placed.topLeft());
    panel->resize(placed.size().expandedTo(panel->sizeHint()));
    return {std::move(model), panel, std::move(controls), std::move(kinds)};
}

} // namespace sb::ui
