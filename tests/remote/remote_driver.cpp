// The remote port inside the real program: a client that floods it and never reads must not
// hold the main thread, and the port must stop taking its input, and a failed Open's box shows
// without holding the port. The clients run on their own threads; the port is the program's,
// started by --remote 0 on the command line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/remote_control.h"
#include "operator.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace std::chrono_literals;
using sb::test::wait_until;

constexpr long long kResponsiveMs = 250;

int connect_to_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(remote_control_port());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Blocking, for the client threads.
std::string query(int fd, const std::string& command) {
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return "(send failed)";
    std::string answer;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer.push_back(c);
    return answer;
}

// The most the two kernels' socket buffers can take: what the program never read waits there.
long long socket_buffer_bound() {
    long long bound = 0;
    for (const char* table : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        long long low = 0, initial = 0, high = 8 << 20;
        if (FILE* file = std::fopen(table, "r")) {
            if (std::fscanf(file, "%lld %lld %lld", &low, &initial, &high) != 3)
                high = 8 << 20;
            std::fclose(file);
        }
        bound += 2 * high; // the kernel counts its bookkeeping in these limits too
    }
    return bound;
}

TEST(RemoteInside, FloodThatIsNeverReadHoldsNeitherTheLoopNorMemory) {
    ASSERT_NE(remote_control_port(), 0);
    std::atomic<long long> accepted{0};
    std::atomic<bool> stalled{false};
    std::atomic<bool> done{false};
    std::thread flooder([&] {
        const int fd = connect_to_port();
        if (fd < 0)
            return;
        std::string burst;
        for (int i = 0; i < 200; ++i)
            burst += "*IDN?\nSYST:ERR?\nNO:SUCH?\n\x01\x02\n";
        burst += std::string(5000, 'A') + "\n";
        // Until the program has taken nothing for a second: it stopped reading.
        const auto start = std::chrono::steady_clock::now();
        auto last_taken = start;
        while (std::chrono::steady_clock::now() - start < 20s) {
            const ssize_t sent =
                ::send(fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            const auto now = std::chrono::steady_clock::now();
            if (sent > 0) {
                accepted += sent;
                last_taken = now;
            } else if (now - last_taken > 1s) {
                stalled = true;
                break;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        ::close(fd);
        done = true;
    });
    sb::test::TickGaps gaps;
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 30s));
    flooder.join();
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    // The port stopped reading: the rest waited in the sockets, not in the program's memory.
    EXPECT_TRUE(stalled.load()) << accepted.load() << " bytes taken in 20 s";
    EXPECT_LT(accepted.load(), socket_buffer_bound());

    // The next client is served once the port has seen the flooder go.
    std::string identity;
    EXPECT_TRUE(wait_until(
        [&] {
            auto reply = std::async(std::launch::async, [] {
                const int fd = connect_to_port();
                const std::string answer = fd < 0 ? "" : query(fd, "*IDN?");
                if (fd >= 0)
                    ::close(fd);
                return answer;
            });
            while (reply.wait_for(0ms) != std::future_status::ready)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            identity = reply.get();
            return identity.rfind("SourceBench,", 0) == 0;
        },
        10s))
        << identity;
}

QMessageBox* error_box() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

TEST(RemoteInside, FailedOpenShowsItsBoxWithoutHoldingThePort) {
    // A board port that opens, so the voltmeter is the link that fails.
    const int board = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(board, 0);
    ASSERT_EQ(::grantpt(board), 0);
    ASSERT_EQ(::unlockpt(board), 0);
    ::setenv("SOURCEBENCH_COM3", ::ptsname(board), 1);
    // A port that refuses: bound, never listening.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string resource =
        "TCPIP0::127.0.0.1::" + std::to_string(ntohs(address.sin_port)) + "::SOCKET";

    auto answers = std::async(std::launch::async, [&] {
        const int fd = connect_to_port();
        std::string seen;
        query(fd, "*CLS\n*IDN?"); // what the flood left queued goes
        // Refused: a second command on the line.
        seen += query(fd, "CONF:VMET \"" + resource + "\";\nSYST:ERR?") + "|";
        query(fd, "CONF:VMET \"" + resource + "\"\n*IDN?");
        query(fd, "CONN:OPEN\n*IDN?");
        seen += query(fd, "SYST:ERR?") + "|";
        seen += query(fd, "*IDN?").substr(0, 12);
        ::close(fd);
        return seen;
    });
    ASSERT_TRUE(
        wait_until([&] { return answers.wait_for(0ms) == std::future_status::ready; }, 20s));
    EXPECT_EQ(answers.get(), "-100,\"Command error; not one command of printable text\"|"
                             "-200,\"Cannot connect to voltmeter\"|SourceBench,");
    QMessageBox* box = error_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(), "Cannot connect to voltmeter");
    // The person sees it, but no one waits on it.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    box->close();
    EXPECT_TRUE(wait_until([] { return error_box() == nullptr; }));
    ::close(closed);
    ::close(board);
}

// One client's answers to these queries, the program's loop spinning meanwhile; none when the
// port turned the client away (it had not yet seen the last one go).
std::vector<std::string> ask_spinning(const std::vector<std::string>& queries) {
    auto reply = std::async(std::launch::async, [queries] {
        std::vector<std::string> answers;
        const int fd = connect_to_port();
        if (fd < 0)
            return answers;
        if (query(fd, "*IDN?").rfind("SourceBench,", 0) == 0)
            for (const std::string& line : queries)
                answers.push_back(query(fd, line));
        ::close(fd);
        return answers;
    });
    while (reply.wait_for(0ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return reply.get();
}

TEST(RemoteInside, ScriptIsRefusedWhileThePersonsDialogWaits) {
    const std::string person_log = sb::test::temp_path("remote", "person.txt");
    const std::string script_log = sb::test::temp_path("remote", "script.txt");
    std::vector<std::string> seen;
    bool dialog_up = false;
    sb::test::when_modal_appears([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return;
        dialog_up = true;
        // The person is choosing the log's file; a script would log meanwhile.
        wait_until(
            [&] {
                seen =
                    ask_spinning({"*CLS\nSYST:ERR?", "LOG:OPEN \"" + script_log + "\"\nSYST:ERR?",
                                  "LOG?", "SWE:STAR 3\nSYST:ERR?", "SWE:STAR?"});
                return !seen.empty();
            },
            10s);
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(person_log));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    sb::test::click(16);
    ASSERT_TRUE(dialog_up);
    const std::string refused = "-221,\"Settings conflict; a dialog waits for the person\"";
    EXPECT_EQ(seen, (std::vector<std::string>{"0,\"No error\"", refused, "\"\"", refused, "0"}));
    EXPECT_NE(::access(script_log.c_str(), F_OK), 0) << "the script's log was opened";
    // Once it is dismissed the script is served again, and the person's choice stands.
    std::vector<std::string> after;
    EXPECT_TRUE(wait_until(
        [&] {
            after = ask_spinning({"LOG?", "SWE:STAR 3\nSYST:ERR?"});
            return !after.empty();
        },
        10s));
    EXPECT_EQ(after, (std::vector<std::string>{"\"" + person_log + "\"", "0,\"No error\""}));
    sb::test::click(22);
    ::unlink(person_log.c_str());
    ::unlink(script_log.c_str());
}

TEST(RemoteInside, AnAnswerStaysOneLine) {
    // The person may choose a log file whose name holds a line end.
    const std::string log = sb::test::temp_path("remote", "two\nlines.txt");
    sb::test::choose_log_file(log);
    ASSERT_TRUE(wait_until([&] { return fw > 0; }));
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = ask_spinning({"LOG?", "*IDN?"});
            return !seen.empty();
        },
        10s));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "\"" + sb::test::temp_path("remote", "two lines.txt") + "\"");
    EXPECT_EQ(seen[1].rfind("SourceBench,", 0), 0u) << seen[1];
    sb::test::click(22);
    ::unlink(log.c_str());
}

// Before main runs: the tests start with the program's event loop.
const bool installed = [] {
    sb::test::run_tests_inside_program();
    return true;
}();

} // namespace
