// A script's way into the panels: pressing a control under the dimming rule, and popups
// answered for it instead of waiting for a person.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <string>
#include <thread>
#include <vector>

#include "panels_fixture.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using ScriptPressTest = sb::test::BothPanelsTest;

TEST_F(ScriptPressTest, DimmedControlIsNotPressedAndAnEnabledOneRunsItsCallbackOnce) {
    // The sweep switch's callback lights the sweep down when it finds the switch off.
    autorun = 1;
    // The lamp starts lit so that it can show whether the callback ran: a refused press leaves it
    // at 1, and a press that gets through turns it to 0.
    SetCtrlVal(main_, PANEL_RUN_LED, 1);
    SetCtrlVal(main_, PANEL_AUTORUN, 0);
    SetCtrlAttribute(main_, PANEL_AUTORUN, ATTR_DIMMED, 1);
    int dimmed = 0;
    ASSERT_EQ(GetCtrlAttribute(main_, PANEL_AUTORUN, ATTR_DIMMED, &dimmed), 0);
    EXPECT_EQ(dimmed, 1);
    // 7 is a marker. The refused press must leave it alone, while the accepted press below
    // overwrites it with 0.
    int result = 7;
    EXPECT_EQ(CallCtrlCallback(main_, PANEL_AUTORUN, EVENT_COMMIT, 0, 0, &result), UI_ERROR_DIMMED);
    EXPECT_EQ(result, 7);
    int led = 0;
    GetCtrlVal(main_, PANEL_RUN_LED, &led);
    EXPECT_EQ(led, 1);

    SetCtrlAttribute(main_, PANEL_AUTORUN, ATTR_DIMMED, 0);
    // Only the dimming has changed since the refused press, so the different outcome comes from
    // that attribute alone.
    EXPECT_EQ(CallCtrlCallback(main_, PANEL_AUTORUN, EVENT_COMMIT, 0, 0, &result), 0);
    EXPECT_EQ(result, 0);
    GetCtrlVal(main_, PANEL_RUN_LED, &led);
    EXPECT_EQ(led, 0);

    EXPECT_EQ(CallCtrlCallback(main_, PANEL_COUNT, EVENT_COMMIT, 0, 0, &result),
              UI_ERROR_NO_SUCH_CONTROL); // a field without a callback
    EXPECT_EQ(CallCtrlCallback(main_ + 100, 2, EVENT_COMMIT, 0, 0, &result),
              UI_ERROR_NO_SUCH_PANEL);
    EXPECT_EQ(GetCtrlAttribute(main_, PANEL_AUTORUN, ATTR_POINTS_PER_SCREEN, &dimmed),
              UI_ERROR_BAD_ATTRIBUTE);
}

// Stands in for the person at the popups: it keeps what it was asked and answers a file selection
// at once with a fixed path and status.
class Recorder final : public sb::ui::PopupAnswers {
  public:
    void message(const std::string& title, const std::string& text) override {
        messages.push_back(title + ": " + text);
    }
    int select_file(const sb::ui::FileSelectRequest& request, std::string& path) override {
        titles.push_back(request.title);
        path = "/tmp/chosen.txt";
        // Both the 2 and the path must come back unchanged through FileSelectPopup.
        return 2;
    }
    std::vector<std::string> messages;
    std::vector<std::string> titles;
};

// Finds the first visible top-level message box. Null means none is showing, which the test also
// uses to tell that the box has closed.
QMessageBox* shown_box() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

TEST(ScriptAnswers, MessageIsHandedOnAndShownWithoutWaitingOnlyOnTheAnsweringThread) {
    Recorder recorder;
    sb::ui::set_popup_answers(&recorder);
    EXPECT_EQ(MessagePopup("Error", "Cannot connect to MCU"), 1); // returns: nobody waited
    char path[512] = {};
    EXPECT_EQ(FileSelectPopup("", "*.txt", "*.txt", "New or Open", 1, 0, 0, 1, 1, path), 2);
    EXPECT_STREQ(path, "/tmp/chosen.txt");
    // Another thread's popup is the person's, as before.
    int elsewhere = 0;
    // Joining at once keeps the captured reference valid and makes the result ready to read below.
    std::thread([&] { elsewhere = MessagePopup("Error", "from the worker"); }).join();
    // The recorder is a local object, so it is unregistered before it goes out of scope.
    sb::ui::set_popup_answers(nullptr);

    EXPECT_EQ(elsewhere, UI_ERROR_NOT_MAIN_THREAD);
    // A single entry also proves that the worker's message did not reach the recorder.
    EXPECT_EQ(recorder.messages, std::vector<std::string>{"Error: Cannot connect to MCU"});
    EXPECT_EQ(recorder.titles, std::vector<std::string>{"New or Open"});
    QMessageBox* box = shown_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(), "Cannot connect to MCU");
    // The box is visible yet not modal, so it does not block the other windows.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    box->close();
    EXPECT_TRUE(sb::test::wait_until([] { return shown_box() == nullptr; }));
}

} // namespace
