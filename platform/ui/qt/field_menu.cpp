/*
 * Puts an arrow at the end of a line edit or spin box that opens a menu of values to choose from.
 * offer_history keeps the list in a property of the field, and offer_find adds an action as a
 * child of its line edit; the menu reads both when it opens. The actions are found again by their
 * object names, so these names must stay the same throughout.
 */
#include "platform/ui/qt/field_menu.h"

#include <QAction>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QSpinBox>
#include <QStringList>
#include <QVariant>
#include <utility>

namespace sb::ui {

namespace {

// A spin box keeps its line edit as a child. Any other widget that is not a line edit gives null,
// and the callers then add no menu.
QLineEdit* edit_of(QWidget* field) {
    auto* spin = qobject_cast<QSpinBox*>(field);
    return spin ? spin->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(field);
}

class FieldMenuKeys : public QObject {
  public:
    FieldMenuKeys(QAction* action, QObject* parent) : QObject(parent), action_(action) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // While the arrow is hidden the keys go on to the field as usual.
        if (event->type() == QEvent::KeyPress && action_->isVisible()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Down && key->modifiers() == Qt::AltModifier) ||
                (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier)) {
                action_->trigger();
                // Stops the key here, so the field does not act on it as well.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QAction* action_;
};

// The arrow at the field's end, made on first use; Alt+Down and F4 open its menu from the
// keyboard, as on a combo box.
QAction* field_menu_action(QWidget* field) {
    QLineEdit* edit = edit_of(field);
    if (!edit)
        return nullptr;
    // Returning the existing action keeps a second arrow, key filter and connection from being
    // added.
    if (auto* action = edit->findChild<QAction*>("usedThisRun"))
        return action;
    auto* spin = qobject_cast<QSpinBox*>(field);
    // Drawn once, not loaded: the style's icon reads and scales its pictures. One copy serves
    // every field; never destroyed, as it may outlive the application object.
    static const QIcon* const arrow = [field] {
        constexpr int kSide = 16; // the line edit's small icon size
        const qreal ratio = field->devicePixelRatioF();
        // Sized in device pixels but painted in units of 16: at a ratio of 2 the picture is 32 by
        // 32 pixels.
        QPixmap picture(QSize(kSide, kSide) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(field->palette().color(QPalette::Text));
        painter.drawPolygon(QPolygonF{{3.5, 5.5}, {12.5, 5.5}, {8.0, 11.0}});
        // Painting has to end before the picture is copied into the icon.
        painter.end();
        return new QIcon(picture);
    }();
    auto* action = edit->addAction(*arrow, QLineEdit::TrailingPosition);
    action->setObjectName("usedThisRun");
    action->setText("Used this run");
    action->setToolTip("Values used in this run (Alt+Down)");
    action->setVisible(false);
    QObject::connect(action, &QAction::triggered, field, [field, spin, edit] {
        QMenu menu(field);
        menu.setObjectName("FieldMenu");
        for (const QString& entry : field->property("historyOffered").toStringList())
            menu.addAction(entry);
        QAction* find = edit->findChild<QAction*>("findInstruments");
        if (find) {
            if (!menu.isEmpty())
                menu.addSeparator();
            menu.addAction(find);
        }
        // Null when the menu is dismissed. Find does its work through its own connection, so
        // nothing is put into the field for it.
        QAction* chosen = menu.exec(field->mapToGlobal(QPoint(0, field->height())));
        if (!chosen || chosen == find)
            return;
        // Sends the field's usual change signals, but no returnPressed: a chosen text counts as
        // typed, not as confirmed with Return.
        if (spin)
            spin->setValue(chosen->text().toInt());
        else
            edit->setText(chosen->text());
    });
    field->installEventFilter(new FieldMenuKeys(action, field));
    return action;
}

} // namespace

void offer_history(QWidget* field, const std::vector<std::string>& values) {
    QStringList entries;
    for (const std::string& value : values)
        entries << QString::fromStdString(value);
    // A field never given a list reads as empty, so a first empty list ends here too.
    if (field->property("historyOffered").toStringList() == entries)
        return;
    field->setProperty("historyOffered", entries);
    QLineEdit* edit = edit_of(field);
    // An empty list makes no new arrow, but goes on to update one that exists.
    if (!edit || (entries.isEmpty() && !edit->findChild<QAction*>("usedThisRun")))
        return;
    // With Find on offer the arrow stays visible even without any values.
    const bool findable = edit->findChild<QAction*>("findInstruments") != nullptr;
    field_menu_action(field)->setVisible(findable || !entries.isEmpty());
}

void offer_find(QWidget* field, std::function<void()> find) {
    QAction* menu_action = field_menu_action(field);
    if (!menu_action)
        return;
    // Owned by the line edit, not by the menu, so it outlasts each menu that shows it.
    auto* find_action = new QAction(QString::fromUtf8("&Find…"), edit_of(field));
    find_action->setObjectName("findInstruments");
    find_action->setToolTip("List the instruments and ports this computer can reach");
    // Queued: the Find list opens once the menu has closed.
    QObject::connect(find_action, &QAction::triggered, field, std::move(find),
                     Qt::QueuedConnection);
    menu_action->setText(QString::fromUtf8("Used this run, Find…"));
    menu_action->setToolTip(QString::fromUtf8("Values used in this run and Find… (Alt+Down)"));
    menu_action->setVisible(true);
}

} // namespace sb::ui
