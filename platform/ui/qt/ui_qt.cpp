// The Qt side of the operator interface: panels from the layout loader, widgets kept in step
// with the panel models, callbacks delivered, the dialogs behind the popups, the user-interface
// loop.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/event_loop.h"
#include "platform/system/tty.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt/control_kinds.h"
#include "platform/ui/qt/find_dialog.h"
#include "platform/ui/qt/frame_cache_style.h"
#include "platform/ui/qt/layout_loader.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/qt/window_placement.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"

namespace sb::ui {

namespace {

using sb::system::on_main_thread;

class PanelView;

// A panel is a plain QWidget, which assistive technology would take for a filler; it is a
// window, named by its title.
QAccessibleInterface* panel_window_accessible(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QWidget") || !object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow() || !widget->property("panelResource").isValid())
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

// Qt blinks the text cursor of the focused field for as long as it has the focus: two
// repaints a second for ever on an idle bench. Here it blinks for ten seconds after the focus
// comes or a key is typed, as GNOME's does, then stays lit (a flash time of 0 stops Qt's blink
// with the cursor shown).
class CursorBlinkLimit : public QObject {
  public:
    static constexpr int kBlinksShown = 20; // a blink is half the flash time

    explicit CursorBlinkLimit(QObject* parent) : QObject(parent) {
        stop_.setSingleShot(true);
        connect(&stop_, &QTimer::timeout, this, [] {
            if (stopped_flash_time_ > 0 || QApplication::cursorFlashTime() <= 0)
                return;
            stopped_flash_time_ = QApplication::cursorFlashTime();
            QApplication::setCursorFlashTime(0);
        });
    }

    // A line edit, or a spin box with its line edit inside.
    void watch(QWidget* field) {
        auto* edit = qobject_cast<QLineEdit*>(field);
        if (!edit)
            edit = field->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
        if (!edit)
            return;
        // A spin box takes the focus and the keys and hands them to its line edit directly.
        field->installEventFilter(this);
        edit->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::FocusIn && type != QEvent::KeyPress && type != QEvent::FocusOut)
            return false;
        // The flash time comes back before the field sees the event, so it blinks at the usual
        // rate again; and when the focus leaves, so a dialog's fields blink as Qt's do.
        if (stopped_flash_time_ > 0 && QApplication::cursorFlashTime() == 0)
            QApplication::setCursorFlashTime(stopped_flash_time_);
        stopped_flash_time_ = 0;
        stop_.stop();
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (!edit)
            edit = watched->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
        const int flash_time = QApplication::cursorFlashTime();
        if (type != QEvent::FocusOut && edit && !edit->isReadOnly() && flash_time > 0)
            stop_.start(kBlinksShown * (flash_time / 2));
        return false;
    }

  private:
    QTimer stop_;
    // One focused field in the whole program, whichever panel's limit watches it; main thread.
    static inline int stopped_flash_time_ = 0; // the flash time while the blinking is stopped
};

// A field that paints its own background spares the group box behind it a repaint (with its
// image) each time the field's text changes. Its corners take the window's colour, as before;
// a spin box's inner line edit fills with the white of the box around it.
void make_opaque(QWidget* field) {
    field->setBackgroundRole(QPalette::Window);
    field->setAutoFillBackground(true);
    for (QLineEdit* edit : field->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
        edit->setAutoFillBackground(true);
}

// Lets a worker post to a view that the main thread may delete at any moment.
struct ViewLink {
    PanelView* view = nullptr; // main thread only
    std::atomic<bool> refresh_posted{false};
};

class PanelView : public QObject {
    Q_OBJECT
  public:
    PanelView(int handle, std::shared_ptr<PanelModel> model, QWidget* window,
              std::map<int, QWidget*> controls, std::map<int, const ControlKindEntry*> kinds)
        : handle_(handle), model_(std::move(model)), window_(window),
          controls_(std::move(controls)), kinds_(std::move(kinds)),
          link_(std::make_shared<ViewLink>()) {
        [[maybe_unused]] static const bool window_role_installed = [] {
            QAccessible::installFactory(panel_window_accessible);
            return true;
        }();
        link_->view = this;
        window_->installEventFilter(this);
        auto* blink_limit = new CursorBlinkLimit(this);
        for (auto& [id, widget] : controls_) {
            const ControlKindEntry* kind = kinds_.at(id);
            if (kind->connect_input)
                kind->connect_input(widget, this, operator_input(id));
            if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractSpinBox*>(widget)) {
                blink_limit->watch(widget);
                make_opaque(widget);
            }
        }
        connect_find_fields();
        std::weak_ptr<ViewLink> weak_link = link_;
        refresh_soon_.setSingleShot(true);
        refresh_soon_.setInterval(0);
        connect(&refresh_soon_, &QTimer::timeout, this, &PanelView::refresh);
        model_->set_change_listener([weak_link] {
            auto link = weak_link.lock();
            if (!link || link->refresh_posted.exchange(true))
                return;
            // On the main thread a timer, which wakes nothing, instead of a posted event.
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                if (link->view)
                    link->view->refresh_soon_.start();
                return;
            }
            // The worker hands over no data of its own: everything the view needs it takes
            // from the model under the model's lock.
            sb::system::post_to_main_thread([weak_link] {
                auto alive = weak_link.lock();
                if (alive && alive->view)
                    alive->view->refresh();
            });
        });
    }

    ~PanelView() override {
        link_->view = nullptr;
        delete window_.data();
    }

    QWidget* window() const { return window_; }
    QWidget* control(int id) const {
        auto it = controls_.find(id);
        return it == controls_.end() ? nullptr : it->second;
    }
    bool in_callback() const { return callback_depth_ > 0; }

    void refresh() {
        link_->refresh_posted = false;
        for (const auto& [id, change] : model_->take_changes()) {
            QWidget* widget = control(id);
            const auto kind = kinds_.find(id);
            if (!widget || kind == kinds_.end())
                continue;
            const QSignalBlocker blocker(widget);
            widget->setEnabled(!change.dimmed);
            kind->second->apply(widget, change.update);
        }
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_) {
            switch (event->type()) {
            case QEvent::Close:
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
    OperatorInput operator_input(int id) {
        return {[this, id](int value) { model_->store_from_operator_int(id, value); },
                [this, id](const std::string& text) { model_->store_from_operator_text(id, text); },
                [this, id] { commit(id); }};
    }

    // A field marked findable offers "Find…" from the drop-down at its end.
    void connect_find_fields() {
        const QPointer<PanelView> self(this);
        for (const auto& entry : controls_) {
            QWidget* field = entry.second;
            if (!field->property("findable").toBool() ||
                (!qobject_cast<QSpinBox*>(field) && !qobject_cast<QLineEdit*>(field)))
                continue;
            offer_find(field, [self, field] {
                if (self)
                    self->find_for(field);
            });
        }
    }

    void find_for(QWidget* field) {
        auto* spin = qobject_cast<QSpinBox*>(field);
        auto* edit = qobject_cast<QLineEdit*>(field);
        const QPointer<QWidget> alive(field);
        const auto choice = run_find_dialog(window_, field->accessibleName(), spin != nullptr,
                                            edit ? edit->maxLength() : 0);
        if (!choice || !alive)
            return;
        // The field's own signal stores the value in the model, as an edit by hand does.
        if (spin) {
            // A number the field cannot hold would be clamped to another port's.
            const bool own_number =
                choice->port_number >= spin->minimum() && choice->port_number <= spin->maximum();
            if (own_number)
                spin->setValue(choice->port_number);
            // The number stands for the chosen device in this run, so no earlier choice bound
            // to it is opened instead; a device without a number of its own takes the field's.
            sb::system::bind_port(spin->value(), choice->device);
        } else
            edit->setText(QString::fromStdString(choice->resource));
    }

    void commit(int id) {
        CtrlCallbackPtr callback = model_->commit_callback(id);
        if (!callback)
            return;
        const QPointer<PanelView> alive(this);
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
    const std::map<int, const ControlKindEntry*> kinds_;
    const std::shared_ptr<ViewLink> link_;
    QTimer refresh_soon_;
    int callback_depth_ = 0;
};

struct Runtime {
    LoadRules rules;
    std::map<int, PanelView*> views; // main thread only
    QEventLoop* main_loop = nullptr;
    int quit_code = 0;
    std::function<void()> start_hook;
};

Runtime& runtime() {
    static auto* state = new Runtime; // outlives static destruction, like the panel registry
    return *state;
}

int load_panel(const char* file_name, int resource_id) {
    install_frame_cache_style();
    const Runtime& rt = runtime();
    LoadedPanel loaded = load_layout(file_name, resource_id, rt.rules);
    const int handle = PanelRegistry::instance().add(loaded.model);
    runtime().views[handle] = new PanelView(handle, loaded.model, loaded.window,
                                            std::move(loaded.controls), std::move(loaded.kinds));
    return handle;
}
// Qt's own dialogs: the same on every desktop, and tests can fill them in.
class QtDialogView final : public DialogView {
  public:
    QtDialogView() { set_dialog_view(this); }

    int show_message(const std::string& title, const std::string& message) override {
        if (!on_main_thread())
            return UI_ERROR_NOT_MAIN_THREAD;
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                        QString::fromStdString(message), QMessageBox::Ok);
        box.setObjectName("MessagePopup");
        box.exec();
        return 1;
    }

    void post_message(const std::string& title, const std::string& message) override {
        if (!on_main_thread())
            return;
        auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title),
                                    QString::fromStdString(message), QMessageBox::Ok);
        box->setObjectName("MessagePopup");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }

    int select_file(const FileSelectRequest& request, std::string& path) override {
        if (!on_main_thread())
            return UI_ERROR_NOT_MAIN_THREAD;
        QFileDialog dialog(nullptr, QString::fromStdString(request.title),
                           QString::fromStdString(request.default_directory.empty()
                                                      ? std::string(".")
                                                      : request.default_directory));
        dialog.setObjectName("FileSelectPopup");
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        if (!request.confirm_overwrite)
            dialog.setOption(QFileDialog::DontConfirmOverwrite);
        if (!request.allow_make_directory)
            dialog.setOption(QFileDialog::ReadOnly);
        dialog.setAcceptMode(request.save_button ? QFileDialog::AcceptSave
                                                 : QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        QStringList filters{QString::fromStdString(request.file_type_list)};
        if (!request.restrict_extension)
            filters << "All files (*)";
        dialog.setNameFilters(filters);
        const QString default_name = QString::fromStdString(request.default_file_spec);
        if (!default_name.contains('*'))
            dialog.selectFile(default_name);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return 0;
        const QString chosen = dialog.selectedFiles().first();
        path = QDir::toNativeSeparators(chosen).toLocal8Bit().toStdString();
        return QFileInfo::exists(chosen) ? 1 : 2;
    }
};

// Installed as soon as the view is linked in; never destroyed, like the panel registry.
QtDialogView* const dialog_view = new QtDialogView;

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

void RegisterCallbacks(const CallbackBinding* table, std::size_t count) {
    sb::ui::runtime().rules.callbacks = table;
    sb::ui::runtime().rules.callback_count = count;
}

void RequireControls(const RequiredControl* table, std::size_t count) {
    sb::ui::runtime().rules.required = table;
    sb::ui::runtime().rules.required_count = count;
}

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
    if (!window->isVisible()) {
        std::vector<QWidget*> shown;
        for (const auto& [handle, view] : sb::ui::runtime().views)
            if (view->window() != window && view->window()->isVisible())
                shown.push_back(view->window());
        sb::ui::place_panel_window(window, shown);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return 0;
}

int DiscardPanel(int panel) {
    if (!sb::ui::on_main_thread())
        return UI_ERROR_NOT_MAIN_THREAD;
    auto model = PanelRegistry::instance().remove(panel);
    if (!model)
        return UI_ERROR_NO_SUCH_PANEL;
    model->discard();
    auto& views = sb::ui::runtime().views;
    auto it = views.find(panel);
    if (it != views.end()) {
        sb::ui::PanelView* view = it->second;
        views.erase(it);
        view->window()->hide();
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
    if (!rt.main_loop)
        return UI_ERROR_NO_SUCH_PANEL;
    // Ends only the main loop, once the callbacks and dialogs above it have returned.
    rt.main_loop->exit(returnCode);
    return 0;
}

#include "ui_qt.moc"
