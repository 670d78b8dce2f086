// "Find…" in the drop-down at the end of the resource and port fields: a search installed by the
// test, run off the main thread behind a progress bar, and the chosen entry filling the field and
// its model.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/system/tty.h"
#include "platform/ui/finder.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

using sb::test::settle;
using sb::test::widget;

namespace {

// Drives the search from a loaded panel to the filled field. SetUp installs a canned search;
// choose() first arms a watcher for the modal dialog and then has open_find() pick the entry, so
// the watcher must be waiting before the menu opens. The watcher polls the dialog until the rows
// are there, selects one and presses a button, after which the test reads the field back. The flag
// is atomic because the search writes it on its own thread while the test reads it on the main
// one.
std::atomic<bool> searched_on_main_thread{false};
// Plain, unlike the flag: SetUp writes it before the search is installed, and nothing changes it
// during a test.
std::thread::id main_thread;

std::vector<sb::ui::FoundChoice> fake_search() {
    searched_on_main_thread = std::this_thread::get_id() == main_thread;
    // What the namespace and sysfs tests find.
    return {{"TCPIP::10.77.0.1::INSTR", "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0", 0, {}},
            {"TCPIP::10.77.0.1::5025::SOCKET", "SourceBench voltmeter", 0, {}},
            {"TCPIP::10.77.0.1::hislip0::INSTR", "SourceBench voltmeter", 0, {}},
            {"USB0::0x0957::0x0607::MY1234::INSTR",
             "Acme Instruments 34461A (serial MY1234)",
             0,
             {}},
            {"ASRL/dev/ttyS1::INSTR", "/dev/ttyS1", 2, "/dev/ttyS1"},
            // Longer than the resource fields hold: not offered to them, but to the port field.
            {"ASRL/dev/serial/by-id/" + std::string(50, 'x') + "::INSTR", "/dev/ttyACM0 long", 0,
             "/dev/serial/by-id/" + std::string(50, 'x')}};
}

class FindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        main_thread = std::this_thread::get_id();
        main_ = LoadPanel(0, SOURCEBENCH_LAYOUT, PANEL);
        ASSERT_GT(main_, 0);
        // The handle is shared state, so TearDown must set it back to 0 or the next test would
        // start with a discarded panel.
        mainPanel = main_;
        sb::ui::set_instrument_search(fake_search);
    }
    void TearDown() override {
        sb::ui::set_instrument_search(nullptr);
        DiscardPanel(main_);
        mainPanel = 0;
    }
    // The field whose drop-down is used; a spin box's keys reach it, its arrow sits in its edit.
    QWidget* field(int control) { return sb::ui::control_widget(main_, control); }
    // A spin box is no line edit itself, so its inner one is looked up first. Null when the field
    // has no edit or the edit has no action of that name.
    static QAction* menu_action(QWidget* field) {
        auto* spin = qobject_cast<QSpinBox*>(field);
        QLineEdit* edit = spin ? spin->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(field);
        return edit ? edit->findChild<QAction*>("usedThisRun") : nullptr;
    }
    // Opens the field's drop-down (by its arrow, or by Alt+Down as from the keyboard), notes
    // its entries and picks "Find…" by its mnemonic.
    static QStringList open_find(QWidget* field, bool by_keyboard) {
        QStringList entries;
        // Set before the menu opens, as the lambda has to run while the menu is up. It holds a
        // reference to entries, so it must fire before this function returns.
        QTimer::singleShot(50, [&entries] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            for (QAction* item : menu->actions())
                if (!item->isSeparator())
                    entries << item->text();
            // The entries are read before this key, since picking one closes the menu.
            QTest::keyClick(menu, Qt::Key_F);
        });
        if (by_keyboard) {
            QTest::keyClick(field, Qt::Key_Down, Qt::AltModifier);
        } else {
            QAction* action = menu_action(field);
            // An ASSERT_ macro returns without a value and cannot stand in a function that returns
            // a list, hence the separate test for null below.
            EXPECT_TRUE(action && action->isVisible());
            if (action)
                action->trigger();
        }
        return entries;
    }
    // Waits for at least that many rows, selects the given one and presses OK, or Cancel when use
    // is false. Returns the texts of all rows listed at that moment.
    QStringList choose(QWidget* field, int rows, int row, bool use = true,
                       bool by_keyboard = false) {
        QStringList shown;
        bool progress_seen = false;
        sb::test::when_modal_appears([&](QWidget* dialog) {
            // Owned by the dialog, so no tick can come after the dialog is gone, even if the rows
            // never arrived.
            auto* poll = new QTimer(dialog);
            poll->setInterval(10);
            QObject::connect(poll, &QTimer::timeout, [&, dialog, poll] {
                auto* list = dialog->findChild<QListWidget*>("FindList");
                auto* progress = dialog->findChild<QProgressBar*>("FindProgress");
                // Overwritten at every tick: what counts is the last one, which found the rows, so
                // the bar must still be visible then. A maximum of 0 would be Qt's busy bar, which
                // shows no progress.
                progress_seen = progress && progress->isVisible() && progress->maximum() > 0;
                if (!list || list->count() < rows)
                    return;
                // Stopped before the click, or a tick while the dialog closes could append the
                // rows a second time.
                poll->stop();
                for (int i = 0; i < list->count(); ++i)
                    shown << list->item(i)->text();
                list->setCurrentRow(row);
                // With a path in this variable the dialog is also saved as a picture; the checks
                // are the same either way.
                if (const char* picture = std::getenv("SOURCEBENCH_FIND_PICTURE"))
                    dialog->grab().save(QString::fromLocal8Bit(picture));
                auto* buttons = dialog->findChild<QDialogButtonBox*>();
                buttons->button(use ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
            });
            poll->start();
        });
        menu_entries_ = open_find(field, by_keyboard);
        settle();
        EXPECT_TRUE(progress_seen);
        return shown;
    }
    int main_ = 0;
    QStringList menu_entries_;
};

TEST_F(FindTest, ChosenResourceFillsTheFieldAndItsModel) {
    QAction* arrow = menu_action(field(PANEL_VOLT_ADDR));
    ASSERT_NE(arrow, nullptr);
    // Offered before any value was used in this run.
    EXPECT_TRUE(arrow->isVisible());
    const QStringList shown = choose(field(PANEL_VOLT_ADDR), 5, 4);
    EXPECT_EQ(menu_entries_, QStringList({QString::fromUtf8("&Find…")}));
    ASSERT_EQ(shown.size(), 5);
    EXPECT_TRUE(shown[0].startsWith("TCPIP::10.77.0.1::INSTR"));
    EXPECT_TRUE(shown[0].contains("SB-DMM65 voltmeter"));
    EXPECT_FALSE(searched_on_main_thread.load());
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_VOLT_ADDR)->text(), "ASRL/dev/ttyS1::INSTR");
    char text[64] = {};
    GetCtrlVal(main_, PANEL_VOLT_ADDR, text, sizeof text);
    EXPECT_STREQ(text, "ASRL/dev/ttyS1::INSTR");
    // The ammeter's field is its own.
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_AMP_ADDR)->text(), "TCPIP0::127.0.0.1::5026::SOCKET");
}

TEST_F(FindTest, PortFieldIsOfferedEverySerialPortAndReachedByKeyboard) {
    const QStringList shown = choose(field(PANEL_COM_PORT), 2, 0, true, true);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].startsWith("2"));
    EXPECT_TRUE(shown[1].startsWith("/dev/ttyACM0")) << shown[1].toStdString();
    int port = 0;
    GetCtrlVal(main_, PANEL_COM_PORT, &port);
    EXPECT_EQ(port, 2);
}

TEST_F(FindTest, ADeviceWithoutANumberIsBoundToThePortNumberInTheField) {
    int port = 0;
    GetCtrlVal(main_, PANEL_COM_PORT, &port);
    ASSERT_EQ(port, 3);
    const std::string unbound = sb::system::tty_path_of_port(3);
    const std::string other = sb::system::tty_path_of_port(4);
    choose(field(PANEL_COM_PORT), 2, 1);
    GetCtrlVal(main_, PANEL_COM_PORT, &port);
    EXPECT_EQ(port, 3) << "the field keeps its number";
    EXPECT_EQ(sb::system::tty_path_of_port(3), "/dev/serial/by-id/" + std::string(50, 'x'));
    EXPECT_EQ(sb::system::tty_path_of_port(4), other) << "another number is left as it was";
    sb::system::bind_port(3, "");
    EXPECT_EQ(sb::system::tty_path_of_port(3), unbound);
}

// What a port field's number opens is the device chosen last for it: a numbered port chosen
// after a bound device is not left opening that device, and a number the field cannot hold binds
// the device to the field's own number instead of the nearest number the field allows.
TEST_F(FindTest, ThePortFieldsNumberOpensTheDeviceChosenLast) {
    SetCtrlVal(main_, PANEL_COM_PORT, 2);
    settle();
    choose(field(PANEL_COM_PORT), 2, 1); // the by-id device, bound to 2
    ASSERT_EQ(sb::system::tty_path_of_port(2), "/dev/serial/by-id/" + std::string(50, 'x'));
    choose(field(PANEL_COM_PORT), 2, 0); // /dev/ttyS1, port 2 of its own
    EXPECT_EQ(sb::system::tty_path_of_port(2), "/dev/ttyS1");

    sb::ui::set_instrument_search([] {
        return std::vector<sb::ui::FoundChoice>{
            {"ASRL/dev/pts/9::INSTR", "/dev/pts/9 (SOURCEBENCH_COM900)", 900, "/dev/pts/9"}};
    });
    const std::string top = sb::system::tty_path_of_port(256);
    choose(field(PANEL_COM_PORT), 1, 0);
    int port = 0;
    GetCtrlVal(main_, PANEL_COM_PORT, &port);
    EXPECT_EQ(port, 2) << "the field keeps its number";
    EXPECT_EQ(sb::system::tty_path_of_port(2), "/dev/pts/9");
    EXPECT_EQ(sb::system::tty_path_of_port(256), top);
    sb::system::bind_port(2, "");
}

TEST_F(FindTest, FindFollowsTheValuesUsedInThisRun) {
    RememberCtrlVal(main_, PANEL_AMP_ADDR);
    settle();
    choose(field(PANEL_AMP_ADDR), 5, 0, false);
    EXPECT_EQ(menu_entries_,
              QStringList({"TCPIP0::127.0.0.1::5026::SOCKET", QString::fromUtf8("&Find…")}));
}

TEST_F(FindTest, CancelLeavesTheFieldAsItWas) {
    // Row 0 is selected before Cancel is pressed, so this also shows that selecting alone writes
    // nothing.
    choose(field(PANEL_AMP_ADDR), 5, 0, false);
    char text[64] = {};
    GetCtrlVal(main_, PANEL_AMP_ADDR, text, sizeof text);
    EXPECT_STREQ(text, "TCPIP0::127.0.0.1::5026::SOCKET");
}

TEST_F(FindTest, FindIsDimmedWithItsField) {
    QWidget* volt = field(PANEL_VOLT_ADDR);
    SetCtrlAttribute(main_, PANEL_VOLT_ADDR, ATTR_DIMMED, 1);
    settle();
    // A dimmed field takes no keys, and its arrow no clicks.
    auto arrow_enabled = [volt] {
        // A missing arrow counts as disabled here; the last check, after the field is enabled
        // again, shows that there is one.
        const auto arrows = volt->findChildren<QToolButton*>();
        return !arrows.isEmpty() && arrows.front()->isEnabled();
    };
    EXPECT_FALSE(volt->isEnabled());
    EXPECT_FALSE(arrow_enabled());
    SetCtrlAttribute(main_, PANEL_VOLT_ADDR, ATTR_DIMMED, 0);
    settle();
    EXPECT_TRUE(arrow_enabled());
}

} // namespace
