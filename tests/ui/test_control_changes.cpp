// What the panel model hands the view on a change: only what the view has not shown yet, so a
// full transcript plus one line moves one line, and the widget still shows what the model holds.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <cmath>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "panels_fixture.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"
#include "ui_helpers.h"

namespace {

using sb::ui::ControlChange;
using sb::ui::ControlState;
using sb::ui::PanelModel;

constexpr int kBox = 1;
constexpr int kField = 2;
constexpr int kRing = 3;

ControlState state_of(sb::ui::ControlData data) {
    ControlState state;
    state.data = std::move(data);
    return state;
}

// Bytes of text and list entries a change hands over.
std::size_t bytes_of(const ControlChange& change) {
    std::size_t bytes = 0;
    const auto count_history = [&bytes](const std::optional<sb::ui::History>& history) {
        if (history)
            for (const std::string& entry : *history)
                bytes += entry.size();
    };
    if (const auto* box = std::get_if<sb::ui::TextBoxUpdate>(&change.update))
        bytes += box->appended.size();
    if (const auto* text = std::get_if<sb::ui::TextUpdate>(&change.update)) {
        bytes += text->text.size();
        count_history(text->history);
    }
    if (const auto* number = std::get_if<sb::ui::NumberFieldUpdate>(&change.update))
        count_history(number->history);
    return bytes;
}

std::string text_in(PanelModel& model, int id) {
    std::string text(sb::ui::kTextBoxLimit + 1, '\0');
    EXPECT_EQ(model.get_text(id, text.data(), text.size()), 0);
    text.resize(std::strlen(text.c_str()));
    return text;
}

TEST(ControlChanges, AFullTranscriptPlusOneLineHandsTheViewThatLineAndTheLinesItDropped) {
    PanelModel model(1, nullptr);
    model.add_control(kBox, state_of(sb::ui::TextBoxData{}));
    const std::string line = std::string(63, 'x') + "\n";
    while (text_in(model, kBox).size() + line.size() <= sb::ui::kTextBoxLimit)
        model.set_text(kBox, line.c_str());
    model.take_changes();
    ASSERT_GT(text_in(model, kBox).size(), sb::ui::kTextBoxLimit - line.size());

    const std::string newest = "12:00:00.000  > voltmeter  *IDN?\n";
    model.set_text(kBox, newest.c_str());
    auto changes = model.take_changes();
    ASSERT_EQ(changes.size(), 1u);
    const auto& update = std::get<sb::ui::TextBoxUpdate>(changes.at(kBox).update);
    EXPECT_FALSE(update.whole);
    EXPECT_EQ(update.appended, newest);
    EXPECT_EQ(update.dropped_lines, 1u);
    EXPECT_EQ(bytes_of(changes.at(kBox)), newest.size());
    EXPECT_EQ(text_in(model, kBox).substr(text_in(model, kBox).size() - newest.size()), newest);
    EXPECT_TRUE(model.take_changes().empty()) << "nothing changed since";
}

// A reading's value and the text shown for it reach the view together: the view, pulling at
// every change as it may on the main thread, never meets the value without its text, nor a
// text left over from the reading before.
TEST(ControlChanges, AReadingHandsTheViewItsValueAndItsShownTextTogether) {
    constexpr int kReading = 4;
    PanelModel model(1, nullptr);
    model.add_control(kReading, state_of(sb::ui::IndicatorData{}));
    std::vector<sb::ui::IndicatorData> seen;
    model.set_change_listener([&] {
        for (auto& [id, change] : model.take_changes())
            if (const auto* shown = std::get_if<sb::ui::IndicatorData>(&change.update))
                seen.push_back(*shown);
    });
    struct Reading {
        double value;
        const char* shown;
    };
    const Reading readings[] = {{-0.0000001, "-0.00000"},
                                {1.5, "1.50000"},
                                {1.5, "1.50000"},
                                {std::nan(""), ""},
                                {2.25, "2.25000"}};
    std::size_t changes = 0;
    for (const Reading& r : readings) {
        const std::size_t before = seen.size();
        EXPECT_EQ(model.set_reading(kReading, r.value, r.shown), 0);
        const bool same = seen.size() == before;
        if (!same) {
            ++changes;
            ASSERT_EQ(seen.size(), before + 1) << r.shown;
            EXPECT_EQ(seen.back().text, r.shown);
            EXPECT_EQ(std::memcmp(&seen.back().value, &r.value, sizeof r.value), 0) << r.shown;
        }
    }
    EXPECT_EQ(changes, 4u) << "the same reading again is no change";
    double value = 0;
    EXPECT_EQ(model.get_double(kReading, &value), 0);
    EXPECT_EQ(value, 2.25);
}

TEST(ControlChanges, AFieldHandsItsValueAndItsListOnlyWhenTheListChanged) {
    PanelModel model(1, nullptr);
    model.add_control(kField, state_of(sb::ui::TextFieldData{}));
    model.add_control(kRing, state_of(sb::ui::RingData{0, {0, 1, 2}}));
    model.set_text(kField, "TCPIP::10.0.0.5::5025::SOCKET");
    model.remember_value(kField);
    auto changes = model.take_changes();
    EXPECT_TRUE(std::get<sb::ui::TextUpdate>(changes.at(kField).update).history.has_value());

    model.set_text(kField, "ASRL3::INSTR");
    model.set_int(kRing, 2);
    changes = model.take_changes();
    const auto& field = std::get<sb::ui::TextUpdate>(changes.at(kField).update);
    EXPECT_EQ(field.text, "ASRL3::INSTR");
    EXPECT_FALSE(field.history.has_value());
    EXPECT_EQ(std::get<sb::ui::IntUpdate>(changes.at(kRing).update).value, 2);
}

TEST(ControlChanges, ALineLongerThanATextBoxHoldsIsCutBetweenCharacters) {
    PanelModel model(1, nullptr);
    model.add_control(kBox, state_of(sb::ui::TextBoxData{}));
    std::string euros;
    for (int i = 0; i < 30000; ++i)
        euros += "\xE2\x82\xAC"; // three bytes; the limit is no multiple of three
    model.set_text(kBox, euros.c_str());
    const std::string kept = text_in(model, kBox);
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), sb::ui::kTextBoxLimit);
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(kept.substr(0, 3), "\xE2\x82\xAC");
}

using TextBoxView = sb::test::BothPanelsTest;

// Pieces that the box's document would read otherwise when added one by one than as one text:
// CR LF split between two additions, a character split between two, lone CRs and paragraph
// separators among the lines the limit drops.
TEST_F(TextBoxView, TheTranscriptShowsWhatTheModelHoldsAcrossAdditionsAndDroppedLines) {
    auto* box = sb::test::widget<QPlainTextEdit>(main_, PANEL_TRANSCRIPT);
    ASSERT_NE(box, nullptr);
    const auto model_text = [this] {
        std::string text(sb::ui::kTextBoxLimit + 1, '\0');
        GetCtrlVal(main_, PANEL_TRANSCRIPT, text.data(), text.size());
        text.resize(std::strlen(text.c_str()));
        // What the box showed when it was given the whole text on each change.
        QPlainTextEdit whole;
        whole.setPlainText(QString::fromUtf8(text.c_str()));
        return whole.toPlainText();
    };
    const char* const pieces[] = {"first\n",
                                  "split CR\r",
                                  "\nLF\n",
                                  "caf\xC3",
                                  "\xA9\n",
                                  "lone\rCR\n",
                                  "para\xE2\x80\xA9graph\n",
                                  "no line end"};
    const std::string filler = std::string(200, 'y') + "\n";
    for (int round = 0; round < 3; ++round) {
        for (const char* piece : pieces) {
            SetCtrlVal(main_, PANEL_TRANSCRIPT, piece);
            sb::test::settle();
            ASSERT_EQ(box->toPlainText(), model_text()) << "after " << piece;
        }
        for (std::size_t i = 1; i <= sb::ui::kTextBoxLimit / filler.size() / 2; ++i) {
            SetCtrlVal(main_, PANEL_TRANSCRIPT, filler.c_str());
            if (i % 50 == 0) {
                sb::test::settle();
                ASSERT_EQ(box->toPlainText(), model_text()) << "round " << round;
            }
        }
    }
    sb::test::settle();
    EXPECT_EQ(box->toPlainText(), model_text());
}

// Each mark the box's document breaks a line at, alone among the lines the limit drops, so that
// no other mark in the same cut hides a miscount.
TEST_F(TextBoxView, ALineWithABreakOtherThanALineFeedDropsAsTheWholeTextShowsIt) {
    auto* box = sb::test::widget<QPlainTextEdit>(main_, PANEL_TRANSCRIPT);
    ASSERT_NE(box, nullptr);
    const auto whole_text = [this] {
        std::string text(sb::ui::kTextBoxLimit + 1, '\0');
        GetCtrlVal(main_, PANEL_TRANSCRIPT, text.data(), text.size());
        QPlainTextEdit whole;
        whole.setPlainText(QString::fromUtf8(text.c_str()));
        return whole.toPlainText();
    };
    const struct {
        const char* name;
        const char* line;
    } marks[] = {
        {"lone CR", "lone\rCR\n"},
        {"paragraph separator", "para\xE2\x80\xA9graph\n"},
        {"frame start", "frame\xEF\xB7\x90start\n"},
        {"frame end", "frame\xEF\xB7\x91"
                      "end\n"},
    };
    const std::string filler = std::string(200, 'y') + "\n";
    for (const auto& mark : marks) {
        SetCtrlVal(main_, PANEL_TRANSCRIPT, mark.line);
        sb::test::settle();
        for (std::size_t i = 1; i <= sb::ui::kTextBoxLimit / filler.size() + 2; ++i) {
            SetCtrlVal(main_, PANEL_TRANSCRIPT, filler.c_str());
            if (i % 50 == 0)
                sb::test::settle();
        }
        sb::test::settle();
        ASSERT_EQ(box->toPlainText(), whole_text()) << mark.name;
    }
}

} // namespace
