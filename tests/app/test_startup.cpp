// Start-up failures of the real program: each broken layout, and no display, end with -1 and
// one line that names the problem.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The expectation here is non-fatal because the function returns a value. If the file does not
// open, the caller gets an empty layout and goes on, with the test already marked as failed.
QByteArray real_layout() {
    QFile file(SOURCEBENCH_LAYOUT);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The exit code means something only when finished is true. After a time-out the program has been
// killed, so each test asserts finished before it looks at the code.
struct StartResult {
    bool finished = false;
    int exit_code = 0;
    QString error_output;
};

// Runs a copy of the program in a fresh folder that fill_folder puts the layout into.
// x11_display, when given, is the only display the program is offered.
StartResult start_in_folder(const std::function<void(const QDir&)>& fill_folder,
                            bool with_display = true, const QString& x11_display = {}) {
    QTemporaryDir dir;
    QFile::copy(SOURCEBENCH_EXECUTABLE, dir.filePath("sourcebench"));
    fill_folder(QDir(dir.path()));
    QTemporaryDir runtime_dir; // keeps Qt from warning about a missing XDG_RUNTIME_DIR
    QFile::setPermissions(runtime_dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess program;
    program.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("XDG_RUNTIME_DIR", runtime_dir.path());
    if (!x11_display.isEmpty())
        env.insert("DISPLAY", x11_display);
    else if (with_display)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(dir.filePath("sourcebench"), {});
    StartResult result;
    result.finished = program.waitForFinished(20000);
    if (!result.finished) {
        program.kill();
        program.waitForFinished();
    }
    result.exit_code = program.exitCode();
    result.error_output = QString::fromLocal8Bit(program.readAllStandardError());
    return result;
}

// Runs a copy of the program in a fresh folder holding only the given layout.
StartResult start_with_layout(const std::function<void(QByteArray&)>& break_layout,
                              bool with_layout = true, bool with_display = true,
                              const QString& x11_display = {}) {
    return start_in_folder(
        [&](const QDir& dir) {
            if (!with_layout)
                return;
            QByteArray layout = real_layout();
            break_layout(layout);
            QFile out(dir.filePath("varnel.uir"));
            out.open(QIODevice::WriteOnly);
            out.write(layout);
        },
        with_display, x11_display);
}

void replace_once(QByteArray& text, const QString& pattern, const QString& with) {
    QString s = QString::fromUtf8(text);
    const QRegularExpression re(pattern);
    const QRegularExpressionMatch match = re.match(s);
    ASSERT_TRUE(match.hasMatch()) << pattern.toStdString();
    // \1 in the replacement keeps what the first group matched.
    QString replacement = with;
    replacement.replace(QStringLiteral("\\1"), match.captured(1));
    s.replace(match.capturedStart(), match.capturedLength(), replacement);
    text = s.toUtf8();
}

// One way to damage the real layout; message is the fragment that the program's error line must
// contain.
struct BrokenLayout {
    const char* name;
    std::function<void(QByteArray&)> breaks;
    const char* message;
};

const BrokenLayout kBrokenLayouts[] = {
    {"truncated", [](QByteArray& t) { t.truncate(t.size() / 2); }, "not a valid form"},
    {"not a form", [](QByteArray& t) { t = "<html><body>panels</body></html>\n"; },
     "not a valid form"},
    {"no chart panel",
     [](QByteArray& t) {
         replace_once(t, R"(name="panelResource"( stdset="0")?>\s*<number>2</number>)",
                      R"(name="panelResource"><number>7</number>)");
     },
     "no panel with resource ID 2"},
    {"duplicate control ID",
     [](QByteArray& t) {
         replace_once(
             t,
             R"(name="PANEL_COMMAND">\s*<property name="ctrlId"( stdset="0")?>\s*<number>9</number>)",
             R"(name="PANEL_COMMAND"><property name="ctrlId"><number>8</number>)");
     },
     "control ID 8 appears twice on panel 1"},
    // Found by the layout fuzzer: Qt's form builder crashed on a layout class it cannot make.
    {"unknown layout class",
     [](QByteArray& t) {
         replace_once(t, R"(<layout class="QGridLayout" name="charts_layout")",
                      R"(<layout class="QGridLatoyu" name="charts_layout")");
     },
     "no layout class 'QGridLatoyu'"},
    {"unknown callback", [](QByteArray& t) { t.replace("btn_clear_call", "btn_clean_call"); },
     "names callback 'btn_clean_call', which the program does not have"},
    {"callback bound twice",
     [](QByteArray& t) {
         replace_once(t, R"(<string>btn_readC_call</string>)", "<string>btn_sendC_call</string>");
     },
     "callback 'btn_sendC_call' is bound twice (ctrl_19 and ctrl_20)"},
    // Send would go on with whatever the failed read of the field left in its buffer.
    {"command field missing",
     [](QByteArray& t) {
         replace_once(
             t,
             R"(name="PANEL_COMMAND">\s*<property name="ctrlId"( stdset="0")?>\s*<number>9</number>)",
             R"(name="PANEL_COMMAND"><property name="ctrlId"><number>99</number>)");
     },
     "panel PANEL has no PANEL_COMMAND (control 9)"},
    {"dimmed control missing",
     [](QByteArray& t) {
         replace_once(
             t, R"(name="ctrl_5">\s*<property name="ctrlId"( stdset="0")?>\s*<number>5</number>)",
             R"(name="ctrl_5"><property name="ctrlId"><number>95</number>)");
     },
     "panel PANEL has no control 5"},
    {"chart missing",
     [](QByteArray& t) {
         replace_once(
             t,
             R"(<string>Board ADC</string>\s*</property>\s*<property name="ctrlId"( stdset="0")?>\s*<number>4<)",
             R"(<string>Board ADC</string></property><property name="ctrlId"><number>94<)");
     },
     "panel CHARTS has no CHARTS_ADC (control 4)"},
    {"control of the wrong kind",
     [](QByteArray& t) {
         replace_once(
             t,
             R"((name="PANEL_ADC">[\s\S]*?<property name="ctrlId"(?: stdset="0")?>)\s*<number>29</number>)",
             R"(\1<number>99</number>)");
         replace_once(
             t,
             R"(name="PANEL_COM_STATUS">\s*<property name="ctrlId"( stdset="0")?>\s*<number>40</number>)",
             R"(name="PANEL_COM_STATUS"><property name="ctrlId"><number>29</number>)");
     },
     "panel PANEL: PANEL_ADC (control 29) is a message, where the program needs a numeric "
     "indicator"},
};

TEST(Startup, BrokenLayoutsEndTheProgramWithMinusOneAndOneClearLine) {
    for (const BrokenLayout& broken : kBrokenLayouts) {
        SCOPED_TRACE(broken.name);
        const StartResult result = start_with_layout(broken.breaks);
        // A fatal failure leaves the whole loop, so after one hang the remaining layouts are not
        // tried.
        ASSERT_TRUE(result.finished);
        // An exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_TRUE(result.error_output.contains("varnel.uir"))
            << result.error_output.toStdString();
        EXPECT_TRUE(result.error_output.contains(broken.message))
            << result.error_output.toStdString();
        EXPECT_EQ(result.error_output.count('\n'), 1) << result.error_output.toStdString();
    }
}

// Nothing behind the layout's name may hold start-up: a FIFO nobody writes to would block a
// plain open for good, and a device would be read for ever.
TEST(Startup, ALayoutThatIsNoRegularFileEndsStartUpAtOnceSayingWhatItIs) {
    struct NotAFile {
        const char* name;
        std::function<void(const QDir&)> place;
        const char* what;
    };
    const NotAFile kCases[] = {
        {"FIFO",
         [](const QDir& dir) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("varnel.uir")).constData(), 0600),
                       0);
         },
         "a FIFO, not a regular file"},
        {"link to a FIFO",
         [](const QDir& dir) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(dir.filePath("pipe"), dir.filePath("varnel.uir")));
         },
         "a FIFO, not a regular file"},
        {"link to a device",
         [](const QDir& dir) { ASSERT_TRUE(QFile::link("/dev/zero", dir.filePath("varnel.uir"))); },
         "a character device, not a regular file"},
        {"folder", [](const QDir& dir) { ASSERT_TRUE(dir.mkdir("varnel.uir")); },
         "a folder, not a regular file"},
    };
    for (const NotAFile& not_a_file : kCases) {
        SCOPED_TRACE(not_a_file.name);
        QElapsedTimer clock;
        clock.start();
        const StartResult result = start_in_folder(not_a_file.place);
        ASSERT_TRUE(result.finished);
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_TRUE(
            result.error_output.contains(QString("varnel.uir: cannot open: ") + not_a_file.what))
            << result.error_output.toStdString();
        EXPECT_EQ(result.error_output.count('\n'), 1) << result.error_output.toStdString();
    }
}

TEST(Startup, MissingLayoutFileIsNamed) {
    const StartResult result = start_with_layout([](QByteArray&) {}, false);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_TRUE(result.error_output.contains("varnel.uir: cannot open"))
        << result.error_output.toStdString();
}

TEST(Startup, NoDisplayIsReportedInsteadOfAnAbort) {
    const StartResult result = start_with_layout([](QByteArray&) {}, true, false);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_TRUE(result.error_output.contains("no display")) << result.error_output.toStdString();
}

// A display no server answers on: Qt would abort; the start-up returns -1 and says which.
TEST(Startup, X11DisplayThatIsNotThereIsNamedInsteadOfAnAbort) {
    // Starting from the process ID keeps test processes running side by side apart: ID 12345 gives
    // 7000 + 345 = 7345. The loop then steps past any number whose socket or lock file exists.
    int number = 7000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) ||
           QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
        ++number;
    const QString display = QString(":%1").arg(number);
    const StartResult result = start_with_layout([](QByteArray&) {}, true, true, display);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 255) << result.error_output.toStdString();
    EXPECT_TRUE(result.error_output.contains("'" + display + "'"))
        << result.error_output.toStdString();
    EXPECT_EQ(result.error_output.count('\n'), 1) << result.error_output.toStdString();
}

// A sanitizer's options may name suppression files inside the clone; those are copied into dir
// and the copies named instead, so that a child running as another user can read them.
QString options_with_copied_files(const QString& options, const QDir& dir) {
    QStringList parts = options.split(':');
    for (QString& part : parts) {
        if (!part.startsWith("suppressions="))
            continue;
        const QString original = part.mid(static_cast<int>(qstrlen("suppressions=")));
        const QString copy = dir.filePath(QFileInfo(original).fileName());
        QFile::remove(copy);
        QFile::copy(original, copy);
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadOther);
        part = "suppressions=" + copy;
    }
    return parts.join(':');
}

// Under a process limit that allows no new thread the worker cannot start: one line says so and
// the program runs on without its acquisition loop. Root is never held to that limit, so the
// child gives it up first; that user may not reach the clone (under /root, say), so it runs a
// copy of the program, its layout and the sanitizers' files in a folder everyone can enter.
TEST(Startup, WithoutAWorkerThreadTheProgramSaysSoAndRunsOn) {
    constexpr uid_t kNobody = 65534;
    constexpr int kCannotDrop = 77;
    constexpr int kCannotReach = 78;
    QTemporaryDir runtime_dir;
    QTemporaryDir copy_dir;
    ASSERT_TRUE(runtime_dir.isValid() && copy_dir.isValid());
    const QDir copy(copy_dir.path());
    const QString executable = copy.filePath("sourcebench");
    ASSERT_TRUE(QFile::copy(SOURCEBENCH_EXECUTABLE, executable));
    ASSERT_TRUE(QFile::copy(SOURCEBENCH_LAYOUT, copy.filePath("varnel.uir")));
    const auto everyone_reads = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto everyone_runs =
        everyone_reads | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(copy.path(), everyone_runs));
    ASSERT_TRUE(QFile::setPermissions(executable, everyone_runs));
    ASSERT_TRUE(QFile::setPermissions(copy.filePath("varnel.uir"), everyone_reads));
    if (getuid() == 0) {
        ASSERT_EQ(chown(runtime_dir.path().toLocal8Bit().constData(), kNobody, kNobody), 0);
    }
    QProcess program;
    program.setWorkingDirectory(copy.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime_dir.path());
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (env.contains(name))
            env.insert(name, options_with_copied_files(env.value(name), copy));
    program.setProcessEnvironment(env);
    const QByteArray executable_path = executable.toLocal8Bit();
    program.setChildProcessModifier([path = executable_path.constData()] {
        const rlimit none{0, 0};
        if ((getuid() == 0 && (setresgid(kNobody, kNobody, kNobody) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0)) ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(kCannotDrop);
        if (::access(path, X_OK) != 0)
            _exit(kCannotReach);
    });
    program.start(executable, {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray errors;
    QElapsedTimer waited;
    waited.start();
    while (!errors.contains('\n') && waited.elapsed() < 20000 &&
           program.state() == QProcess::Running) {
        program.waitForReadyRead(100);
        errors += program.readAllStandardError();
    }
    if (program.state() != QProcess::Running && program.exitCode() == kCannotReach)
        GTEST_SKIP() << "user " << kNobody << " cannot reach " << copy.path().toStdString()
                     << " on this machine";
    EXPECT_TRUE(errors.startsWith("sourcebench: cannot start a worker thread: "))
        << errors.toStdString();
    // Still up a while later: no std::terminate, no exit.
    EXPECT_FALSE(program.waitForFinished(1000)) << "exit code " << program.exitCode();
    program.kill();
    program.waitForFinished();
}

} // namespace
