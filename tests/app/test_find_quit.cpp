// Quitting during a Find search: the program runs with a LAN helper that would answer nothing
// for a minute and has a child of its own; once the program has ended, neither is left. This
// test takes in orphans (a child subreaper), so a helper left behind comes here and is seen.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr std::chrono::seconds kGoneLimit{2};

// True once pid is no process at all; zombies handed to this test are reaped on the way.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ::waitpid(pid, nullptr, WNOHANG);
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(Quit, DuringAFindSearchTheLanHelperEndsWithTheProgram) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pids_file = dir.filePath("helper.pids");
    QProcess program;
    program.setWorkingDirectory(SOURCEBENCH_SOURCE_DIR);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SOURCEBENCH_TEST_HELPER_PIDS", pids_file);
    env.insert("XDG_RUNTIME_DIR", dir.path());
    program.setProcessEnvironment(env);
    program.start(SOURCEBENCH_FIND_QUIT_DRIVER, {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    QFile file(pids_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the helper never ran";
    const QList<QByteArray> pids = file.readAll().trimmed().split(' ');
    ASSERT_EQ(pids.size(), 2);
    const pid_t helper = pids[0].toInt();
    const pid_t its_child = pids[1].toInt();
    ASSERT_GT(helper, 0);
    ASSERT_GT(its_child, 0);
    const bool helper_gone = gone_within(helper, kGoneLimit);
    const bool child_gone = gone_within(its_child, kGoneLimit);
    EXPECT_TRUE(helper_gone) << "the helper outlived the program";
    EXPECT_TRUE(child_gone) << "the helper's child outlived the program";
    for (const pid_t left : {helper, its_child}) {
        ::kill(left, SIGKILL);
        ::waitpid(left, nullptr, 0);
    }
}

} // namespace
