// The bytes the failure reports read from outside: a crash report of an
// earlier run, the stored failure-scene queue, and the events endpoint's
// answer to a scene. The first byte picks the reader.

#include "app/core/store/preferences.h"
#include "app/telemetry/crash_reports.h"
#include "app/telemetry/failure_scenes.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    if (size == 0)
        return 0;
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        (void)parseIps(QString::fromUtf8(bytes), QStringLiteral("Orvelle"));
        break;
    case 1: {
        const QString path = fuzz::scratch() + QStringLiteral("/scenes/preferences.json");
        fuzz::placeFile(path, QByteArray());
        PreferencesStore prefs(path);
        prefs.setString(FailureSceneReporter::kPreference, QString::fromUtf8(bytes));
        test::FakeClock clock;
        FailureSceneConfig config;
        config.origin = QStringLiteral("http://127.0.0.1:9");
        config.preferences = &prefs;
        config.clock = &clock;
        FailureSceneReporter reporter(std::move(config));
        (void)reporter.rows();
        break;
    }
    default: {
        // The content type rides in front of the body, up to a newline.
        const qsizetype newline = bytes.indexOf('\n');
        const QByteArray type = newline < 0 ? QByteArray() : bytes.left(newline);
        const QByteArray body = newline < 0 ? bytes : bytes.mid(newline + 1);
        (void)FailureSceneReporter::readAnswer(202, type, body, "id-1");
        (void)FailureSceneReporter::readAnswer(422, type, body, "id-1");
        break;
    }
    }
    return 0;
}
