#pragma once
// Test entry points. Each test process gets fresh, private configuration,
// data, cache and temporary directories, so no test sees another's files.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

namespace orvelle::test {

// Points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR into `home`.
void isolateHome(const QString& home);

}  // namespace orvelle::test

#define OV_TEST_MAIN_IMPL(AppClass, TestClass)                                  \
    int main(int argc, char** argv) {                                           \
        QTemporaryDir ovTestHome;                                               \
        orvelle::test::isolateHome(ovTestHome.path());                          \
        AppClass app(argc, argv);                                               \
        app.setApplicationName(QStringLiteral("Orvelle"));                      \
        TestClass tc;                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                              \
        return QTest::qExec(&tc, argc, argv);                                   \
    }

// For logic without a display.
#define OV_TEST_MAIN(TestClass) OV_TEST_MAIN_IMPL(QCoreApplication, TestClass)
// For fonts, windows and QML.
#define OV_TEST_GUI_MAIN(TestClass) OV_TEST_MAIN_IMPL(QGuiApplication, TestClass)
