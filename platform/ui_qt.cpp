// The Qt side of the operator interface: loading panels from the Designer form, keeping the
// widgets in step with the panel models, delivering callbacks, dialogs and the event loop.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QUiLoader>
#include <QXmlStreamReader>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/ui.h"
#include "platform/ui_model.h"
#include "platform/ui_testing.h"
#include "platform/ui_widgets.h"

namespace sb::ui {

namespace {

// Also false before the application object exists, so a panel call made too early returns an error
// instead of touching widgets.
bool on_main_thread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Makes the widget classes that QUiLoader does not know by name and leaves all others to Qt. The
// match is on the exact class name written in the form.
class FormLoader : public QUiLoader {
  public:
    QWidget* createWidget(const QString& class_name, QWidget* parent,
                          const QString& name) override {
        QWidget* widget = nullptr;
        if (class_name == "LedIndicator")
            widget = new LedIndicator(parent);
        else if (class_name == "NumericIndicator")
            widget = new NumericIndicator(parent);
        else if (class_name == "StripChart")
            widget = new StripChart(parent);
        else
            return QUiLoader::createWidget(class_name, parent, name);
        widget->setObjectName(name);
        return widget;
    }
};

// One loader for every panel, made without Designer's plugin folders: the form needs no
// plugin, and scanning them took longer than the rest of the start-up.
FormLoader& form_loader() {
    static FormLoader* loader = [] {
        const QStringList paths = QCoreApplication::libraryPaths();
        // The library paths are emptied just while the loader is constructed, then put back
        // because Qt finds its other plugins through them.
        QCoreApplication::setLibraryPaths({});
        auto* made = new FormLoader;
        QCoreApplication::setLibraryPaths(paths);
        made->clearPluginPaths();
        return made;
    }();
    return *loader;
}

// Thrown by the loading functions below and caught in LoadPanel, which turns it into one line on
// stderr and UI_ERROR_LAYOUT.
struct LoadError {
    std::string what;
};

// The order matters, since qobject_cast also accepts derived classes: the program's own widgets
// are tested before the Qt ones. An indicator derived from QLineEdit and tested after it would
// pass for an editable TextField.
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
    if (qobject_cast<QCheckBox*>(widget))
        return ControlKind::Switch;
    if (qobject_cast<QComboBox*>(widget))
        return ControlKind::Ring;
    if (qobject_cast<QPushButton*>(widget))
        return ControlKind::Button;
    throw LoadError{"control " + widget->objectName().toStdString() + " is a " +
                    widget->metaObject()->className() + ", which no control kind uses"};
}

class PanelView;

// Lets a worker post to a view that the main thread may delete at any moment.
struct ViewLink {
    std::mutex mutex; //!< Protects view
    PanelView* view = nullptr;
    // True from the first change until the refresh it posted starts to run, so a burst of worker
    // calls queues one event rather than one per change.
    std::atomic<bool> refresh_posted{false};
};

// Ties a loaded panel's window to its model. Model changes arrive as a queued refresh that applies
// them to the widgets; operator input goes the other way through the connections made in the
// constructor. The view lives on the main thread and owns the window. The control pointers are
// descendants of that window and are valid only as long as it exists.
class PanelView : public QObject {
    Q_OBJECT
  public:
    PanelView(int handle, std::shared_ptr<PanelModel> model, QWidget* window,
              std::map<int, QWidget*> controls)
        : handle_(handle), model_(std::move(model)), window_(window),
          controls_(std::move(controls)), link_(std::make_shared<ViewLink>()) {
        link_->view = this;
        window_->installEventFilter(this);
        for (auto& [id, widget] : controls_)
            connect_operator_input(id, widget);
        // Weak, because a worker may still hold a copy of the listener after the view is gone; the
        // lock below then gives null and nothing is posted.
        std::weak_ptr<ViewLink> weak_link = link_;
        model_->set_change_listener([weak_link] {
            auto link = weak_link.lock();
            if (!link || link->refresh_posted.exchange(true))
                return;
            // This runs on whichever thread changed the model. Holding the mutex while posting
            // makes the destructor wait, so the view cannot vanish between the check and the post.
            std::lock_guard lock(link->mutex);
            // By name, so the worker hands Qt no data of its own: everything the view needs
            // it takes from the model under the model's lock.
            if (link->view)
                QMetaObject::invokeMethod(link->view, "refresh", Qt::QueuedConnection);
        });
    }

    ~PanelView() override {
        {
            // Waits for a worker that is posting at this moment; later ones see null. Qt discards
            // events still queued for a deleted object, so a pending refresh does no harm.
            std::lock_guard lock(link_->mutex);
            link_->view = nullptr;
        }
        // Takes the control widgets with it. If the window is already deleted the QPointer is
        // null, and deleting null does nothing.
        delete window_.data();
    }

    QWidget* window() const { return window_; }
    QWidget* control(int id) const {
        auto it = controls_.find(id);
        return it == controls_.end() ? nullptr : it->second;
    }
    // Tells DiscardPanel whether this view is still on the call stack and so must not be deleted
    // at once.
    bool in_callback() const { return callback_depth_ > 0; }

    Q_INVOKABLE void refresh() {
        // Reset before the pull, so a change that comes just after take_changes posts a new
        // refresh. Reset afterwards, the flag could swallow that change, which would stay off the
        // screen until another one came.
        link_->refresh_posted = false;
        for (auto& [id, state] : model_->take_changes()) {
            QWidget* widget = control(id);
            if (widget)
                apply(widget, state);
        }
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_) {
            switch (event->type()) {
            case QEvent::Close:
                // The window does not close by itself: the event is ignored and consumed, and the
                // panel callback decides whether to discard the panel. Without a callback the
                // window stays open.
                event->ignore();
                deliver_panel_event(EVENT_CLOSE);
                return true;
            case QEvent::WindowActivate:
                deliver_panel_event(EVENT_GOT_FOCUS);
                break;
            case QEvent::WindowDeactivate:
                deliver_panel_event(EVENT_LOST_FOCUS);
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    void apply(QWidget* widget, const ControlState& state) {
        // With signals blocked, a value set by the program does not come back through
        // connect_operator_input as if the operator had entered it.
        const QSignalBlocker blocker(widget);
        widget->setEnabled(!state.dimmed);
        // The static casts hold because the kind in the state came from kind_of on this same
        // widget at load time.
        switch (state.kind) {
        case ControlKind::IntField:
            static_cast<QSpinBox*>(widget)->setValue(state.int_value);
            break;
        case ControlKind::TextField: {
            auto* edit = static_cast<QLineEdit*>(widget);
            const QString text = QString::fromUtf8(state.text.c_str());
            // setText moves the cursor to the end and drops the selection, so a field that already
            // shows the text is left alone.
            if (edit->text() != text)
                edit->setText(text);
            break;
        }
        case ControlKind::Switch:
        case ControlKind::Led:
            static_cast<QAbstractButton*>(widget)->setChecked(state.int_value != 0);
            break;
        case ControlKind::DoubleIndicator:
            static_cast<NumericIndicator*>(widget)->set_value(state.double_value);
            break;
        case ControlKind::Ring: {
            auto* ring = static_cast<QComboBox*>(widget);
            // Found by value, not by position: with item values 10, 20 and 50, an int_value of 20
            // selects index 1.
            const int index = ring->findData(state.int_value);
            if (index >= 0)
                ring->setCurrentIndex(index);
            break;
        }
        case ControlKind::Chart: {
            auto* chart = static_cast<StripChart*>(widget);
            // The clear has to come before the append, because the pending points are those
            // plotted after it.
            if (state.cleared)
                chart->clear_points();
            if (chart->points_per_screen() != state.points_per_screen)
                chart->set_points_per_screen(state.points_per_screen);
            chart->append_points({state.pending_points.begin(), state.pending_points.end()});
            break;
        }
        case ControlKind::Button:
            break;
        }
    }

    // Signals that report a value store it in the model, whoever caused the change; clicked and
    // activated come from operator actions alone and run the control's callback. Number and text
    // fields store their value but run no callback here, so the program reads them when it needs
    // them.
    void connect_operator_input(int id, QWidget* widget) {
        if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
            connect(spin, &QSpinBox::valueChanged, this,
                    [this, id](int v) { model_->store_from_operator_int(id, v); });
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget);
                   edit && !qobject_cast<NumericIndicator*>(widget)) {
            // A NumericIndicator is excluded by the condition above, as its text is program output
            // and not an operator's edit.
            connect(edit, &QLineEdit::textChanged, this, [this, id](const QString& t) {
                model_->store_from_operator_text(id, t.toStdString());
            });
        } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            connect(box, &QCheckBox::toggled, this,
                    [this, id](bool on) { model_->store_from_operator_int(id, on ? 1 : 0); });
            // Qt emits toggled before clicked, so the new state is already in the model when the
            // callback reads it with GetCtrlVal. A ring works the same way with
            // currentIndexChanged and activated.
            connect(box, &QCheckBox::clicked, this, [this, id] { commit(id); });
        } else if (auto* ring = qobject_cast<QComboBox*>(widget)) {
            connect(ring, &QComboBox::currentIndexChanged, this, [this, id, ring](int index) {
                // The model holds the item's value rather than its index, matching what SetCtrlVal
                // accepts and what apply looks up.
                model_->store_from_operator_int(id, ring->itemData(index).toInt());
            });
            connect(ring, &QComboBox::activated, this, [this, id] { commit(id); });
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            connect(button, &QPushButton::clicked, this, [this, id] { commit(id); });
        }
    }

    // The callback runs on the main thread with no model lock held, so it may use the control
    // operations freely and even discard its own panel.
    void commit(int id) {
        CtrlCallbackPtr callback = model_->callback(id);
        if (!callback)
            return;
        // The view may be deleted before the callback returns; the pointer then reads null, and
        // callback_depth_, being a member, must not be touched.
        const QPointer<PanelView> alive(this);
        // A count rather than a flag: a callback may open a dialog, whose event loop can deliver
        // another event to this view, and the inner return must not make the outer callback look
        // finished.
        ++callback_depth_;
        callback(handle_, id, EVENT_COMMIT, nullptr, 0, 0);
        if (alive)
            --callback_depth_;
    }

    void deliver_panel_event(int event) {
        if (PanelCallbackPtr callback = model_->panel_callback()) {
            const QPointer<PanelView> alive(this);
            ++callback_depth_;
            callback(handle_, event, nullptr, 0, 0);
            if (alive)
                --callback_depth_;
        }
    }

    const int handle_;
    const std::shared_ptr<PanelModel> model_;
    QPointer<QWidget> window_;
    const std::map<int, QWidget*> controls_;
    const std::shared_ptr<ViewLink> link_;
    int callback_depth_ = 0;
};

// State shared by the interface functions: the registered callback table, the views of loaded
// panels under the same handles as in PanelRegistry, and the loop now running.
struct Runtime {
    const CallbackBinding* callbacks = nullptr;
    std::size_t callback_count = 0;
    std::map<int, PanelView*> views; // main thread only
    // Points at a local variable of RunUserInterface while its loop runs and is null otherwise.
    QEventLoop* main_loop = nullptr;
    int quit_code = 0;
    std::function<void()> start_hook;
};

Runtime& runtime() {
    static auto* state = new Runtime; // outlives static destruction, like the panel registry
    return *state;
}

// Compares names exactly and takes the first match. An entry may be of the other sort, so callers
// also check that the pointer they need is set.
const CallbackBinding* find_binding(const std::string& name) {
    const Runtime& rt = runtime();
    for (std::size_t i = 0; i < rt.callback_count; ++i)
        if (name == rt.callbacks[i].name)
            return &rt.callbacks[i];
    return nullptr;
}

// Tries the name as given, which for a relative one means the working directory, and then the
// program's own directory. If nothing is found the name comes back unchanged, so that opening it
// fails and supplies the error text.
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

// Reads the document through once before the form loader sees it, so that a bad root element, an
// unknown layout class or broken XML is reported as a LoadError, the last two with their line.
void check_well_formed(QFile& file) {
    QXmlStreamReader xml(&file);
    bool root_seen = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (!root_seen) {
            root_seen = true;
            if (xml.name() != QLatin1String("ui"))
                throw LoadError{"not a valid form: the root element is <" +
                                xml.name().toString().toStdString() + ">, not <ui>"};
        }
        // Qt's form builder crashes on a layout it cannot make, so those never reach it.
        if (xml.name() == QLatin1String("layout")) {
            static const QStringList kLayouts{"QGridLayout", "QHBoxLayout", "QVBoxLayout",
                                              "QFormLayout"};
            const QString layout = xml.attributes().value("class").toString();
            if (!kLayouts.contains(layout))
                throw LoadError{"not a valid form: line " + std::to_string(xml.lineNumber()) +
                                ": no layout class '" + layout.toStdString() + "'"};
        }
    }
    // A parse error also ends the loop above, so it is looked for only after it.
    if (xml.hasError())
        throw LoadError{"not a valid form: line " + std::to_string(xml.lineNumber()) + ": " +
                        xml.errorString().toStdString()};
    // The form loader reads from this same open file and needs it back at the start.
    file.seek(0);
}

QWidget* find_panel(QWidget* root, int resource_id) {
    for (QObject* child : root->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget)
            continue;
        bool ok = false;
        // A widget without the property converts to 0 with ok false, so without the ok test it
        // would match resource ID 0. Only direct children of the form's root are considered.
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

// Seeds the model from what the form gave the widget, so both start out equal and no refresh is
// needed. It also completes the widget where the form cannot: a ring's item data, a chart's axis
// label and its points per screen.
ControlState initial_state(QWidget* widget, ControlKind kind) {
    ControlState state;
    state.kind = kind;
    state.dimmed = !widget->isEnabled();
    switch (kind) {
    case ControlKind::IntField:
        state.int_value = static_cast<QSpinBox*>(widget)->value();
        break;
    case ControlKind::TextField:
        state.text = static_cast<QLineEdit*>(widget)->text().toStdString();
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
        // Items and listed values pair up by position: itemValues of 1,2,5 gives the third item 5.
        // Data an item already has is kept. An item with neither stops the load, since apply and
        // set_int both rely on the values.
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
        bool ok = false;
        const int points = widget->property("pointsPerScreen").toInt(&ok);
        // A missing or out-of-range number leaves the chart at its own setting, which the next
        // step reads back so that the model agrees.
        if (ok && points >= kMinPointsPerScreen && points <= kMaxPointsPerScreen)
            chart->set_points_per_screen(points);
        state.points_per_screen = chart->points_per_screen();
        break;
    }
    // Neither takes a value from the form; an indicator's model value is 0.0 until the program
    // sets one.
    case ControlKind::DoubleIndicator:
    case ControlKind::Button:
        break;
    }
    return state;
}

// Checks the file, builds the whole form, picks out one panel and reads its controls; the model is
// registered and the view made only after all of that. An error thrown on the way therefore leaves
// no handle behind, and root deletes the widgets built so far.
int load_panel(const char* file_name, int resource_id) {
    const QString path = resolve_layout_path(file_name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LoadError{"cannot open: " + file.errorString().toStdString()};
    check_well_formed(file);

    FormLoader& loader = form_loader();
    std::unique_ptr<QWidget> root;
    {
        // The loader's own warnings would make a second, vaguer message.
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        root.reset(loader.load(&file));
        // The message handler is process-wide, so the silent one is in place just for the load and
        // the previous one returns straight after.
        qInstallMessageHandler(previous);
    }
    if (!root)
        throw LoadError{"not a valid form: " + loader.errorString().toStdString()};
    QWidget* panel = find_panel(root.get(), resource_id);
    if (!panel)
        throw LoadError{"no panel with resource ID " + std::to_string(resource_id)};

    PanelCallbackPtr panel_callback = nullptr;
    const QString panel_callback_name = panel->property("callback").toString();
    if (!panel_callback_name.isEmpty()) {
        const CallbackBinding* binding = find_binding(panel_callback_name.toStdString());
        // A control callback under that name does not count: the entry must have its panel pointer
        // set.
        if (!binding || !binding->panel)
            throw LoadError{"panel " + std::to_string(resource_id) + " names callback '" +
                            panel_callback_name.toStdString() +
                            "', which the program does not have"};
        panel_callback = binding->panel;
    }

    auto model = std::make_shared<PanelModel>(resource_id, panel_callback);
    std::map<int, QWidget*> controls;
    // The search covers all levels, so controls inside group boxes are found too. Widgets with no
    // ctrlId, such as plain labels, stay on the panel but are not part of the model.
    for (QWidget* widget : panel->findChildren<QWidget*>()) {
        bool ok = false;
        const int id = widget->property("ctrlId").toInt(&ok);
        if (!ok)
            continue;
        // On a duplicate ID emplace keeps the first widget, which lets the message name both.
        if (auto [it, inserted] = controls.emplace(id, widget); !inserted)
            throw LoadError{"control ID " + std::to_string(id) + " appears twice on panel " +
                            std::to_string(resource_id) + " (" + describe(it->second) + " and " +
                            describe(widget) + ")"};
        ControlState state = initial_state(widget, kind_of(widget));
        const QString callback_name = widget->property("callback").toString();
        if (!callback_name.isEmpty()) {
            const CallbackBinding* binding = find_binding(callback_name.toStdString());
            if (!binding || !binding->control)
                throw LoadError{"control " + describe(widget) + " names callback '" +
                                callback_name.toStdString() + "', which the program does not have"};
            state.callback = binding->control;
        }
        model->add_control(id, std::move(state));
    }

    // The form's geometry of a panel is where and how big its window first appears.
    const QRect placed = panel->geometry();
    // Detaches the panel from root, which is destroyed on return and would delete it as a child.
    // Reparenting also moves the widget, which is why its geometry was read beforehand and is
    // applied again here.
    panel->setParent(nullptr, Qt::Window);
    panel->move(placed.topLeft());
    // Takes the larger of each dimension: a form size of 300 by 200 with a size hint of 320 by 180
    // gives 320 by 200.
    panel->resize(placed.size().expandedTo(panel->sizeHint()));
    const int handle = PanelRegistry::instance().add(model);
    // The view takes over ownership of the panel window. One handle leads to the model through the
    // registry and to the view through this map.
    runtime().views[handle] = new PanelView(handle, model, panel, std::move(controls));
    return handle;
}

} // namespace

void set_event_loop_start_hook(std::function<void()> hook) {
    runtime().start_hook = std::move(hook);
}

QWidget* panel_window(int panel) {
    auto it = runtime().views.find(panel);
    return it == runtime().views.end() ? nullptr : it->second->window();
}

QWidget* control_widget(int panel, int control) {
    auto it = runtime().views.find(panel);
    return it == runtime().views.end() ? nullptr : it->second->control(control);
}

} // namespace sb::ui

using sb::ui::PanelRegistry;

// Stores the caller's pointer without copying the table. A later call affects panels loaded after
// it; those already loaded keep the callbacks they were bound to.
void RegisterCallbacks(const CallbackBinding* table, std::size_t count) {
    sb::ui::runtime().callbacks = table;
    sb::ui::runtime().callback_count = count;
}

// Gives a handle of 1 or more, or a negative error. Panels are top-level windows, so any parent
// other than 0 is refused.
int LoadPanel(int parent, const char* fileName, int panelResourceId) {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    if (parent != 0)
        return UI_ERROR_NO_SUCH_PANEL;
    try {
        return sb::ui::load_panel(fileName, panelResourceId);
    } catch (const sb::ui::LoadError& error) {
        std::fprintf(stderr, "%s: %s\n", fileName, error.what.c_str());
        return UI_ERROR_LAYOUT;
    }
}

int DisplayPanel(int panel) {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    QWidget* window = sb::ui::panel_window(panel);
    if (!window)
        return UI_ERROR_NO_SUCH_PANEL;
    window->show();
    // For a panel already on screen show changes nothing; raising and activating are what bring it
    // to the front.
    window->raise();
    window->activateWindow();
    return 0;
}

int DiscardPanel(int panel) {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    // The handle goes first, so new calls no longer find the model; then the model is marked
    // discarded, so calls already holding it fail; the view goes last.
    auto model = PanelRegistry::instance().remove(panel);
    if (!model)
        return UI_ERROR_NO_SUCH_PANEL;
    model->discard();
    auto& views = sb::ui::runtime().views;
    auto it = views.find(panel);
    if (it != views.end()) {
        sb::ui::PanelView* view = it->second;
        // Out of the map before the window hides, because hiding can deactivate it and run the
        // panel callback, which must find the panel already gone.
        views.erase(it);
        view->window()->hide();
        // Inside one of this view's callbacks, its own methods are still running further up the
        // stack, so deletion waits for the event loop. Otherwise it can go at once.
        if (view->in_callback())
            view->deleteLater();
        else
            delete view;
    }
    return 0;
}

int RunUserInterface() {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    auto& rt = sb::ui::runtime();
    QEventLoop loop;
    rt.main_loop = &loop;
    // The zero timer fires once the loop is running, so the hook may itself call
    // QuitUserInterface. Called directly before exec, such a request would be lost, as exec starts
    // afresh. With loop as context the timer cannot fire after it is gone.
    if (rt.start_hook)
        QTimer::singleShot(0, &loop, rt.start_hook);
    const int code = loop.exec();
    rt.main_loop = nullptr;
    return code;
}

int QuitUserInterface(int returnCode) {
    auto& rt = sb::ui::runtime();
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    // Holds both before RunUserInterface starts and after it has returned.
    if (!rt.main_loop)
        return UI_ERROR_NO_SUCH_PANEL;
    // Ends only the main loop, once the callbacks and dialogs above it have returned.
    rt.main_loop->exit(returnCode);
    return 0;
}

namespace {

// The shared pointer keeps the model alive for the whole operation, so a worker can be in here
// while the main thread discards the panel. Nothing in this path touches a widget, which is why
// these functions need no main-thread check.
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

int GetCtrlVal(int panel, int control, std::atomic<std::int32_t>* value) {
    int v = 0;
    const int result = GetCtrlVal(panel, control, &v);
    // On an error the atomic keeps its former value, so other threads do not see the placeholder
    // 0.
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

// Stops at the first control that fails, and those before it keep the new value: for IDs 3, 4 and
// 99 with no control 99, controls 3 and 4 are changed and the result is UI_ERROR_NO_SUCH_CONTROL.
// The lock is taken per control, so another thread can see the group half changed.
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

int MessagePopup(const char* title, const char* message) {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(title), QString::fromUtf8(message),
                    QMessageBox::Ok);
    box.setObjectName("MessagePopup");
    // exec runs a nested event loop, so queued refreshes keep the panels up to date while the box
    // waits for its answer.
    box.exec();
    return 1;
}

// Returns 1 for an existing file, 2 for a new name, 0 when the operator cancels and a negative
// value on failure. pathName is written only for 1 and 2 and must have room for kPathBufferSize
// bytes.
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec,
                    const char* fileTypeList, const char* title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char* pathName) {
    constexpr std::size_t kPathBufferSize = 512;
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    (void)restrictDirectory;
    (void)allowCancel;
    QFileDialog dialog(
        nullptr, QString::fromUtf8(title),
        QString::fromUtf8(defaultDirectory && *defaultDirectory ? defaultDirectory : "."));
    dialog.setObjectName("FileSelectPopup");
    // Qt's own dialog: the same on every desktop, and tests can fill it in.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Log files are appended to, so picking an existing one is no overwrite.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!allowMakeDirectory)
        dialog.setOption(QFileDialog::ReadOnly);
    dialog.setAcceptMode(buttonLabel == FILE_SELECT_SAVE_BUTTON ? QFileDialog::AcceptSave
                                                                : QFileDialog::AcceptOpen);
    // AnyFile also accepts a name that does not exist yet, which is where the result 2 comes from.
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList filters{QString::fromUtf8(fileTypeList)};
    if (!restrictExtension)
        filters << "All files (*)";
    dialog.setNameFilters(filters);
    const QString default_name = QString::fromUtf8(defaultFileSpec);
    // A spec such as *.log is a pattern and not a file name, so there is nothing to preselect.
    if (!default_name.contains('*'))
        dialog.selectFile(default_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return 0;
    const QString chosen = dialog.selectedFiles().first();
    const QByteArray bytes = QDir::toNativeSeparators(chosen).toLocal8Bit();
    // A cut path would name another file: refuse it instead.
    if (static_cast<std::size_t>(bytes.size()) >= kPathBufferSize)
        return -1;
    // The size leaves out the NUL, so 511 bytes is the longest path that gets here; the extra byte
    // copies the terminator QByteArray keeps after its data.
    std::memcpy(pathName, bytes.constData(), static_cast<std::size_t>(bytes.size()) + 1);
    return QFileInfo::exists(chosen) ? 1 : 2;
}

#include "ui_qt.moc"
