// Small helpers for driving real widgets in tests.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "platform/ui/qt/ui_testing.h"

namespace sb::test {

constexpr std::chrono::milliseconds kWaitLimit{10000};

// Spins the event loop until the condition holds or the limit passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kWaitLimit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(2);
    }
    return true;
}

// Lets queued view updates reach the widgets.
inline void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <typename Widget> Widget* widget(int panel, int control) {
    return qobject_cast<Widget*>(sb::ui::control_widget(panel, control));
}

// Runs the action once the next modal dialog is up, from inside its event loop.
inline void when_modal_appears(std::function<void(QWidget*)> action) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, action] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            poll->stop();
            poll->deleteLater();
            action(modal);
        }
    });
    poll->start();
}

// Counts the events of one type that reach the objects it is installed on.
class EventCounter : public QObject {
  public:
    explicit EventCounter(QEvent::Type type) : type_(type) {}
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == type_;
        return false;
    }

  private:
    QEvent::Type type_;
};

} // namespace sb::test
