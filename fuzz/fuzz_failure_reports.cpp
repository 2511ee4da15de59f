// The bytes the failure reports read from outside: a crash report of an
// earlier run, the stored failure-scene queue, and the events endpoint's
// answer to a scene. The first byte picks the reader. The JSON walk that
// reads a report's body must accept exactly what the JSON parser accepts
// and find the same members and elements: any difference stops the run.

#include "app/core/base/bounded_json.h"
#include "app/core/base/json_walk.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/crash_reports.h"
#include "app/telemetry/failure_scenes.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"

using namespace orvelle;

namespace {

using Json = nlohmann::ordered_json;

void walkAgreesWithParser(const QByteArray& bytes) {
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    const Json parsed = parseOutsideJson(text);
    if (jsonTextValid(text) == parsed.is_discarded())
        __builtin_trap();
    const auto members = jsonObjectMembers(text, {"a", "threads", "\xc3\xa9"});
    if (members.has_value() != parsed.is_object())
        __builtin_trap();
    if (members) {
        for (const char* key : {"a", "threads", "\xc3\xa9"}) {
            const auto it = members->find(std::string_view(key));
            if ((it != members->end()) != parsed.contains(key) ||
                (it != members->end() && Json::parse(it->second) != parsed[key]))
                __builtin_trap();
        }
    }
    if (parsed.is_array()) {
        for (std::size_t i = 0; i <= std::min<std::size_t>(parsed.size(), 3); ++i) {
            const auto element = jsonArrayElement(text, i);
            if (element.has_value() != (i < parsed.size()) || (element && Json::parse(*element) != parsed[i]))
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    if (size == 0)
        return 0;
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 4) {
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
    case 3:
        (void)parseIpsUtf8(bytes, QStringLiteral("Orvelle"));
        walkAgreesWithParser(bytes);
        break;
    case 2: {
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
