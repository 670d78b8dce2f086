// The event loop over Qt's: the main thread is the application's, descriptors are watched with
// QSocketNotifier and timers are QTimer single shots.
#include "platform/system/qt/event_loop_qt.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <mutex>
#include <vector>

namespace sb::system {

namespace {

// Work for the main thread goes through a queue under our own lock, and Qt is only asked, by
// name, to run the queue: so no data crosses threads inside Qt, where a race checker cannot
// see its locks.
class MainThreadQueue : public QObject {
    Q_OBJECT
  public:
    void post(std::function<void()> work) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = pending_.empty();
            pending_.push_back(std::move(work));
        }
        if (first)
            QMetaObject::invokeMethod(this, "run_pending", Qt::QueuedConnection);
    }

    Q_INVOKABLE void run_pending() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(pending_);
        }
        for (auto& item : work)
            item();
    }

  private:
    std::mutex mutex_; //!< Protects pending_
    std::vector<std::function<void()>> pending_;
};

class QtReadWatch final : public ReadWatch {
  public:
    QtReadWatch(int fd, QSocketNotifier::Type type, std::function<void()> on_ready)
        : notifier_(new QSocketNotifier(fd, type)) {
        QObject::connect(notifier_, &QSocketNotifier::activated, std::move(on_ready));
    }

    ~QtReadWatch() override {
        if (QThread::currentThread() == notifier_->thread())
            notifier_->setEnabled(false);
        notifier_->deleteLater();
    }

    void set_enabled(bool enabled) override { notifier_->setEnabled(enabled); }

  private:
    QSocketNotifier* const notifier_;
};

class QtEventLoop final : public EventLoop {
  public:
    explicit QtEventLoop(QCoreApplication& app) : app_(app) { queue_->moveToThread(app.thread()); }

    bool on_main_thread() const override { return QThread::currentThread() == app_.thread(); }

    void post(std::function<void()> work) override { queue_->post(std::move(work)); }

    std::unique_ptr<ReadWatch> watch_readable(int fd, std::function<void()> on_readable) override {
        return std::make_unique<QtReadWatch>(fd, QSocketNotifier::Read, std::move(on_readable));
    }

    std::unique_ptr<ReadWatch> watch_writable(int fd, std::function<void()> on_writable) override {
        return std::make_unique<QtReadWatch>(fd, QSocketNotifier::Write, std::move(on_writable));
    }

    void single_shot(std::chrono::milliseconds delay, std::function<void()> work) override {
        QTimer::singleShot(delay, &app_, std::move(work));
    }

  private:
    QCoreApplication& app_;
    // Never destroyed: writers may post while the process exits.
    MainThreadQueue* const queue_ = new MainThreadQueue;
};

} // namespace

void install_qt_event_loop(QCoreApplication& app) {
    static auto* loop = new QtEventLoop(app);
    install_event_loop(*loop);
}

} // namespace sb::system

#include "event_loop_qt.moc"
