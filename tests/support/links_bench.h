// The bench the link and readings tests stand on: the real main panel driven through its
// widgets, the simulator for the board and meters, and a scripted meter on a loopback socket
// for answers the simulated meters never give.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "links/connection.h"
#include "links/mcu_protocol.h"
#include "links/meter_console.h"
#include "loopback_listener.h"
#include "panels_fixture.h"
#include "platform/ui/ui.h"
#include "sim_process.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace sb::test {

constexpr int kOpenButton = 5;
constexpr int kCloseButton = 4;
constexpr int kMeasureButton = 2;
constexpr int kSendVoltButton = 17;
constexpr int kReadVoltButton = 18;
constexpr int kSendAmpButton = 19;
constexpr int kReadAmpButton = 20;
constexpr int kBoardPort = 3;

// Control 5 first, then the connection group in the order the code passes it.
constexpr int kConnectionControls[] = {5, 4, 11, 2, 21, 20, 17, 19, 18};

inline std::string socket_resource(int port) {
    return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

// A meter that answers what the test scripts: each line it receives takes the next queued
// answer, if there is one, sent after that answer's delay. It serves one client at a time and
// keeps every byte, and a log of lines received and answers sent in the order they happened.
class ScriptedMeter {
  public:
    static constexpr std::chrono::milliseconds kPoll{20};
    using Clock = std::chrono::steady_clock;

    ScriptedMeter() : thread_([this] { serve(); }) {}
    ~ScriptedMeter() {
        stop_ = true;
        thread_.join();
        if (client_fd_ >= 0)
            ::close(client_fd_);
    }
    ScriptedMeter(const ScriptedMeter&) = delete;
    ScriptedMeter& operator=(const ScriptedMeter&) = delete;

    std::string resource() const { return socket_resource(listener_.port()); }

    void answer_next_line_with(std::string bytes,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard lock(mutex_);
        answers_.push_back({std::move(bytes), delay});
    }
    // Everything received since the last call.
    std::string take_received() {
        std::lock_guard lock(mutex_);
        std::string bytes;
        bytes.swap(received_);
        return bytes;
    }
    // "rx <line>" and "tx <answer>" entries since the last call.
    std::vector<std::string> take_log() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> log;
        log.swap(log_);
        return log;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

  private:
    struct Answer {
        std::string bytes;
        std::chrono::milliseconds delay;
    };
    struct Due {
        Clock::time_point at;
        std::string bytes;
    };

    void send_due() {
        std::lock_guard lock(mutex_);
        while (!due_.empty() && due_.front().at <= Clock::now()) {
            ::send(client_fd_, due_.front().bytes.data(), due_.front().bytes.size(), MSG_NOSIGNAL);
            log_.push_back("tx " + due_.front().bytes);
            due_.pop_front();
        }
    }

    std::chrono::milliseconds poll_time() {
        std::lock_guard lock(mutex_);
        if (due_.empty())
            return kPoll;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - Clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), kPoll);
    }

    void take_bytes(const char* bytes, std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            received_ += bytes[i];
            line_ += bytes[i];
            if (bytes[i] != '\n')
                continue;
            log_.push_back("rx " + line_);
            line_.clear();
            if (answers_.empty())
                continue;
            // Answers leave in the order of their questions, as a meter's would.
            auto at = Clock::now() + answers_.front().delay;
            if (!due_.empty())
                at = std::max(at, due_.back().at);
            due_.push_back({at, answers_.front().bytes});
            answers_.pop_front();
        }
    }

    void serve() {
        char chunk[1024];
        while (!stop_) {
            if (client_fd_ >= 0)
                send_due();
            pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {client_fd_, POLLIN, 0}};
            if (::poll(fds, client_fd_ >= 0 ? 2 : 1, static_cast<int>(poll_time().count())) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = listener_.accept_ready();
                if (fd >= 0) {
                    if (client_fd_ >= 0)
                        ::close(client_fd_);
                    client_fd_ = fd;
                    std::lock_guard lock(mutex_);
                    line_.clear();
                    due_.clear();
                    ++connections_;
                }
                continue;
            }
            if (client_fd_ < 0 || fds[1].revents == 0)
                continue;
            const ssize_t n = ::recv(client_fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(client_fd_);
                client_fd_ = -1;
                continue;
            }
            take_bytes(chunk, static_cast<std::size_t>(n));
        }
    }

    // Declared before the thread, which uses all of them from its first moment.
    const LoopbackListener listener_;
    int client_fd_ = -1; // the serving thread's own
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_; //!< Guards received_, line_, log_, answers_, due_, connections_
    std::string received_;
    std::string line_;
    std::vector<std::string> log_;
    std::deque<Answer> answers_;
    std::deque<Due> due_;
    int connections_ = 0;
    std::thread thread_;
};

struct Popup {
    std::string title;
    std::string text;
};

// Answers every message box that comes up while it lives, as the operator would.
class PopupCatcher {
  public:
    static constexpr std::chrono::milliseconds kPoll{10};

    PopupCatcher() {
        timer_.setInterval(kPoll);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                popups_.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
                box->accept();
            }
        });
        timer_.start();
    }
    const std::vector<Popup>& popups() const { return popups_; }

  private:
    QTimer timer_;
    std::vector<Popup> popups_;
};

class LinksBench : public BothPanelsTest {
  protected:
    void TearDown() override {
        // What shut-down would leave: nothing open, the shared state as at start.
        btn_close_call(mainPanel, kCloseButton, EVENT_COMMIT, nullptr, 0, 0);
        settle();
        BothPanelsTest::TearDown();
        instrV = 0;
        instrC = 0;
        defaultRM = 0;
        com_address = kBoardPort;
        mcu_meas_fin = 1;
        input = 0;
        lastInput = 0;
        adc = 0;
        dac = 0;
        retCount = 0;
        std::memset(buffer, 0, sizeof buffer);
        std::memset(voltage_str, 0, sizeof voltage_str);
        std::memset(current_str, 0, sizeof current_str);
        for (const std::string& name : env_set_)
            unsetenv(name.c_str());
        sim_.reset();
    }

    // The simulated bench with its board on port kBoardPort.
    void start_sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--volt-port", "0", "--amp-port", "0", "--seed", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProcess>(args);
        const auto pty = sim_->wait_for_line_starting("SOURCEBENCH_COM3=");
        ASSERT_TRUE(pty) << "the simulator named no board port";
        // The meters listen once the board is up; the running line comes after both.
        ASSERT_TRUE(sim_->wait_for_line_starting("sourcebench-sim: running"));
        volt_resource_ = sim_->voltmeter();
        amp_resource_ = sim_->ammeter();
        ASSERT_FALSE(volt_resource_.empty());
        ASSERT_FALSE(amp_resource_.empty());
        name_port(kBoardPort, *pty);
    }

    void name_port(int port, const std::string& device) {
        const std::string name = "SOURCEBENCH_COM" + std::to_string(port);
        setenv(name.c_str(), device.c_str(), 1);
        env_set_.push_back(name);
    }

    const std::string& sim_volt() const { return volt_resource_; }
    const std::string& sim_amp() const { return amp_resource_; }

    void type_text(int control, const std::string& text) {
        auto* field = widget<QLineEdit>(mainPanel, control);
        ASSERT_NE(field, nullptr) << control;
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QString::fromStdString(text));
        settle();
    }

    void type_number(int control, int value) {
        auto* field = widget<QSpinBox>(mainPanel, control);
        ASSERT_NE(field, nullptr) << control;
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, QString::number(value));
        settle();
    }

    // Clicks a button and answers any message box it raises; returns the boxes seen.
    std::vector<Popup> click(int control) {
        settle();
        auto* button = widget<QPushButton>(mainPanel, control);
        EXPECT_NE(button, nullptr) << control;
        if (!button)
            return {};
        EXPECT_TRUE(button->isEnabled()) << "button " << control << " is dimmed";
        PopupCatcher catcher;
        QTest::mouseClick(button, Qt::LeftButton);
        // A console read answers off the main thread; what it showed is what these tests check.
        EXPECT_TRUE(wait_until([] { return !console_read_waiting(); }, std::chrono::seconds(10)));
        // So do the meters' opens.
        EXPECT_TRUE(wait_until([] { return !connection_opening(); }, std::chrono::seconds(10)));
        settle();
        return catcher.popups();
    }

    void fill_connection(int port, const std::string& volt, const std::string& amp) {
        type_number(PANEL_COM_PORT, port);
        type_text(PANEL_VOLT_ADDR, volt);
        type_text(PANEL_AMP_ADDR, amp);
    }

    // Opens against the simulator and expects it to work.
    void open_sim_bench() {
        fill_connection(kBoardPort, sim_volt(), sim_amp());
        const auto popups = click(kOpenButton);
        ASSERT_TRUE(popups.empty()) << popups.front().text;
        ASSERT_NE(instrV.load(), 0u);
        ASSERT_NE(instrC.load(), 0u);
    }

    // Dimmed flag of control 5 and of the connection group, as the widgets show it.
    std::vector<bool> dimming() {
        settle();
        std::vector<bool> dimmed;
        for (int id : kConnectionControls)
            dimmed.push_back(!sb::ui::control_widget(mainPanel, id)->isEnabled());
        return dimmed;
    }
    static std::vector<bool> connected_dimming() {
        return {true, false, false, false, false, false, false, false, false};
    }
    static std::vector<bool> closed_dimming() {
        return {false, true, true, true, true, true, true, true, true};
    }

    std::string response() const {
        char text[600] = {};
        GetCtrlVal(mainPanel, PANEL_RESPONSE, text);
        return text;
    }

    // True once the board's answer to a request written now comes back through ComCallback.
    bool board_answers_through_port() {
        adc = -1;
        SetCtrlVal(mainPanel, PANEL_ADC, -1.0);
        mcu_meas_fin = 0;
        send_frame(MCU_MEAS_REQUEST);
        return wait_until([] { return mcu_meas_fin.load() == 1 && adc.load() >= 0; });
    }

    // Record lines of one party ("volt", "amp", "board") from the index on.
    std::vector<std::string> record_of(const std::string& who, std::size_t from = 0) const {
        std::vector<std::string> lines;
        const auto all = sim_->record();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(who + " ", 0) == 0)
                lines.push_back(all[i].substr(who.size() + 1));
        return lines;
    }
    // The same, once at least `count` lines are there: the simulator records an answer just
    // after sending it, so the reader may be a moment ahead of the record.
    std::vector<std::string> record_of(const std::string& who, std::size_t from,
                                       std::size_t count) const {
        std::vector<std::string> lines;
        wait_until([&] { return (lines = record_of(who, from)).size() >= count; });
        return lines;
    }
    std::size_t record_size() const { return sim_->record().size(); }

    std::unique_ptr<SimProcess> sim_;
    std::string volt_resource_;
    std::string amp_resource_;

  private:
    std::vector<std::string> env_set_;
};

} // namespace sb::test
