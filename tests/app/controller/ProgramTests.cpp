// The composition as a whole: the inert build for a test host, and the tandemvue program itself.
#include "app/AppController.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandemvue {
namespace {

TEST(LaunchTest, AProcessHostedByTestsGetsAnInertControllerAndNothingStarts) {
    ::setenv("XCTestConfigurationFilePath", "/dev/null", 1);
    ASSERT_TRUE(AppController::isHostedByTests());
    const int before = AppController::launchCount();
    auto controller = AppController::launch();
    ::unsetenv("XCTestConfigurationFilePath");
    EXPECT_EQ(AppController::launchCount(), before + 1);
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    EXPECT_FALSE(controller->hasTransports());
    EXPECT_EQ(controller->wifiPort(), 0);
    EXPECT_EQ(controller->code().size(), 4u);
    EXPECT_FALSE(controller->trustStore()->fileURL()) << "an in-memory trust store";
    controller->shutdown();
}

#ifdef TANDEMVUE_PROGRAM
TEST(ProgramTest, PrintsItsPortAndCodeAndStopsCleanlyOnSigterm) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TANDEMVUE_PLATFORM", "memory");
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.remove("DISPLAY");
    program.setProcessEnvironment(environment);
    program.start(TANDEMVUE_PROGRAM, {});
    ASSERT_TRUE(program.waitForStarted(10000));

    QByteArray out;
    for (int i = 0; i < 100 && !(out.contains("Port : ") && out.contains("Code : ")); ++i) {
        program.waitForReadyRead(200);
        out += program.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains("Port : ")) << out.toStdString();
    const auto codeAt = out.indexOf("Code : ");
    ASSERT_GE(codeAt, 0) << out.toStdString();
    const std::string code = out.mid(codeAt + 7, 4).toStdString();
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    program.terminate(); // SIGTERM
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QByteArray logs = program.readAllStandardError();
    EXPECT_FALSE(logs.contains(QByteArray::fromStdString("Code : " + code)));
    EXPECT_EQ(logs.indexOf(QByteArray::fromStdString(" " + code + "\n")), -1)
        << "the pairing code never reaches the log channels";
}
#endif

} // namespace
} // namespace tandemvue
