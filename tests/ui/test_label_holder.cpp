// A label in a LabelHolder shows every text whole, and a new text lays the window out again only
// when it needs another height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "platform/ui/qt/ui_widgets.h"
#include "ui_helpers.h"

namespace {

// Puts a label under a LabelHolder in a real, shown window and checks after each new text that the
// label fills its holder, that the holder is big enough for the text, and that no layout request
// goes out when the room already held will do. The first fixture tests height with a wrapped
// progress line, the second tests width with an unwrapped number, and the last test uses a label
// without a layout. The event counters go in after the window has settled, so they count only what
// the tests cause. Texts take effect through posted events, so measurements wait for a few passes
// of the event loop.
constexpr char kLongText[] = "Point 123456 of 1000000, 12:34:56 elapsed, about 123:45:67 left, "
                             "and the same again to need a third line at this width";

// A box with a field and, under it, a progress line, as on the main panel.
class LabelHolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* box = new sb::ui::PanelGroupBox("Sweep", &window_);
        auto* grid = new QGridLayout(box);
        grid->addWidget(new QLabel("Start:"), 0, 0);
        grid->addWidget(new QLineEdit("0"), 0, 1);
        label_ = new QLabel("Point 1 of 100");
        label_->setWordWrap(true);
        grid->addWidget(label_, 1, 0, 1, 2);
        below_ = new QLineEdit("under the line");
        grid->addWidget(below_, 2, 0, 1, 2);
        grid->setRowStretch(3, 1); // the room left over goes under the fields, not to the line
        // Made after the label is in the grid, because the holder takes over the label's cell
        // there.
        holder_ = new sb::ui::LabelHolder(label_);
        (new QGridLayout(&window_))->addWidget(box);
        window_.resize(260, 240); // room for the longest text below
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        settle();
        box->installEventFilter(&box_requests_);
        window_.installEventFilter(&window_requests_);
    }
    static void settle() {
        // Handling one event can post another, such as a layout request that ends in a resize, so
        // one pass might stop halfway.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // The label fills its holder, which is as high as the label's text needs at its width or
    // higher, where the layout has room to give.
    void expect_shown_whole(const char* when) const {
        // The label is the holder's child, so its geometry counts from the holder's corner and
        // equals rect() just when it fills the holder.
        EXPECT_EQ(label_->geometry(), holder_->rect()) << when;
        EXPECT_GE(holder_->height(), label_->heightForWidth(holder_->width())) << when;
        // QRect::bottom() is y + height - 1: a holder at y 30 and 16 high ends at 45.
        EXPECT_GE(below_->y(), holder_->geometry().bottom()) << when;
    }

    // Owns the box and what is in it, so the pointers below are borrowed. Being declared first, it
    // is destroyed last, after the counters that filter its events.
    QWidget window_;
    QLabel* label_ = nullptr;
    QLineEdit* below_ = nullptr;
    sb::ui::LabelHolder* holder_ = nullptr;
    sb::test::EventCounter box_requests_{QEvent::LayoutRequest};
    sb::test::EventCounter window_requests_{QEvent::LayoutRequest};
};

TEST_F(LabelHolderTest, ATextOfTheSameHeightLaysNothingOut) {
    ASSERT_EQ(holder_->parentWidget(), below_->parentWidget()) << "in the label's place";
    for (int point = 2; point <= 40; ++point) {
        // The text widens from "0:6" at point 2 to "0:120" at point 40, but still needs the height
        // of the first one.
        label_->setText(QString("Point %1 of 100, 0:%2 elapsed").arg(point).arg(point * 3));
        settle();
    }
    EXPECT_EQ(box_requests_.count, 0);
    EXPECT_EQ(window_requests_.count, 0);
    expect_shown_whole("after short texts");
}

TEST_F(LabelHolderTest, ALongerTextGetsTheLinesItNeedsAndAShorterOneGivesThemBack) {
    const int one_line = holder_->height();
    label_->setText(kLongText);
    settle();
    // Guards the test itself: with a wide font setting or window the text might fit fewer lines
    // and prove nothing.
    EXPECT_GE(label_->heightForWidth(holder_->width()), 3 * label_->fontMetrics().height())
        << "the text is long enough";
    expect_shown_whole("long");
    label_->setText("Point 2 of 100");
    settle();
    EXPECT_EQ(holder_->height(), one_line);
    expect_shown_whole("short again");
}

TEST_F(LabelHolderTest, ATextSetWhileHiddenIsShownWholeOnceShown) {
    window_.hide();
    // The text changes while nothing is on screen, so the new height has to be in place once the
    // window is shown again.
    label_->setText(kLongText);
    settle();
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    settle();
    expect_shown_whole("shown again");
}

TEST_F(LabelHolderTest, ANarrowerWindowWrapsTheTextIntoMoreLines) {
    label_->setText("Point 123 of 1000, 0:12:34 elapsed, about 1:02:03 left");
    settle();
    const int wide = holder_->height();
    // The extra 100 pixels of height leave room for the added lines, so only the width presses on
    // the text.
    window_.resize(window_.minimumSizeHint().width(), window_.height() + 100);
    settle();
    EXPECT_GT(holder_->height(), wide);
    expect_shown_whole("narrow");
}

} // namespace

namespace {

// A count field with its volts beside it, the volts right-aligned and never wrapped.
class NumberHolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* box = new sb::ui::PanelGroupBox("Set-point", &window_);
        auto* grid = new QGridLayout(box);
        grid->addWidget(new QLabel("Set-point:"), 0, 0);
        grid->addWidget(new QLineEdit("78642"), 0, 1);
        volts_ = new QLabel("0 V");
        volts_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(volts_, 0, 2);
        // Spare width goes to the field, so the holder gets no more than it asks for.
        grid->setColumnStretch(1, 1);
        holder_ = new sb::ui::LabelHolder(volts_);
        (new QGridLayout(&window_))->addWidget(box);
        window_.resize(300, 80);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        // Shown before the counters go in, so the room this number takes is already held when
        // counting starts.
        show("0.249996 V");
        window_.installEventFilter(&requests_);
        box->installEventFilter(&requests_);
    }
    void show(const char* text) {
        volts_->setText(text);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void expect_shown_whole(const char* when) const {
        EXPECT_EQ(volts_->geometry(), holder_->rect()) << when;
        EXPECT_GE(holder_->width(), volts_->sizeHint().width()) << when;
    }

    QWidget window_;
    QLabel* volts_ = nullptr;
    sb::ui::LabelHolder* holder_ = nullptr;
    sb::test::EventCounter requests_{QEvent::LayoutRequest};
};

TEST_F(NumberHolderTest, ANumberNoWiderThanOneShownLaysNothingOut) {
    expect_shown_whole("first");
    // The last text has ten characters, as many as the "0.249996 V" shown in SetUp; the others are
    // shorter.
    for (const char* text : {"1.49998 V", "0 V", "5 V", "0.499992 V"}) {
        show(text);
        expect_shown_whole(text);
    }
    EXPECT_EQ(requests_.count, 0);
}

TEST_F(NumberHolderTest, AWiderNumberGetsTheRoomItNeedsAndKeepsIt) {
    show("-1.90735e-05 V");
    expect_shown_whole("wider");
    const int widest = holder_->width();
    show("0 V");
    EXPECT_EQ(holder_->width(), widest) << "the numbers beside it stay put";
    expect_shown_whole("narrow again");
}

} // namespace

TEST(LabelHolder, ALabelPlacedByHandKeepsItsPlace) {
    QWidget window;
    auto* label = new QLabel("Point 1 of 100", &window);
    label->setWordWrap(true);
    label->setGeometry(10, 20, 150, 16);
    // With no layout to join, the holder takes the label's rectangle in the window and the label
    // moves to 0, 0 inside it.
    auto* holder = new sb::ui::LabelHolder(label);
    window.resize(200, 60);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(holder->geometry(), QRect(10, 20, 150, 16));
    EXPECT_EQ(label->geometry(), QRect(0, 0, 150, 16));
    // Qt hides a widget whose parent changes, so a label moved into a holder could stay invisible.
    EXPECT_TRUE(label->isVisible());
}
