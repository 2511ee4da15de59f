// The client configuration service over any document and any cache text: the
// main document either applies or is refused with a JsonTypeError, every
// section reader keeps its size limits, and a restore from damaged cache
// entries never fails and never holds more than the limits allow.

#include "app/core/base/bounded_json.h"
#include "app/core/base/value_errors.h"
#include "app/core/store/preferences.h"
#include "app/shell/release_service.h"
#include "fuzz/fuzz_support.h"

#include <memory>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

const QUrl kSource(QStringLiteral("https://config.example.com/downloads/client-config.json"));

PreferencesStore& preferences() {
    static PreferencesStore* store = new PreferencesStore(fuzz::scratch() + QStringLiteral("/prefs.json"));
    return *store;
}

std::unique_ptr<ReleaseService> makeService() {
    ReleaseService::Options options;
    options.configUri = kSource;
    options.platform = QStringLiteral("macos");
    options.preferences = &preferences();
    options.appVersion = QStringLiteral("1.2.0");
    options.onAppWeb = [](const Json& record) { fuzz::check(record.is_object()); };
    return std::make_unique<ReleaseService>(std::move(options));
}

void checkHeld(const ReleaseService& s) {
    fuzz::check(s.wholeVideoConcurrency() >= 1 && s.wholeVideoConcurrency() <= 4);
    fuzz::check(compactJsonSize(s.mseCapture()) <= 16384);
    fuzz::check(s.captionCapture().is_null() || s.captionCapture().is_object());
    fuzz::check(compactJsonSize(s.captionCapture()) <= 32768);
    fuzz::check(s.webConfig().is_object());
    fuzz::check(s.switchValues().is_object() && s.switchValues().size() <= 5);
    fuzz::check(!s.captionPresets().empty() && s.captionPresets().size() <= 3);
    if (const auto revision = s.notedRevision())
        fuzz::check(*revision >= 0 && *revision <= 999999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    static std::unique_ptr<ReleaseService> held = makeService();

    if (const auto revision = ReleaseService::_revision(bytes.left(8)))
        fuzz::check(*revision >= 0 && *revision <= 999999);

    const Json v = parseOutsideJson(bytes);
    if (!v.is_discarded()) {
        try {
            held->applyMainDocument(v);
        } catch (const JsonTypeError&) {
        }
        (void)held->applySpeedDocument(v, bytes.left(6), 20);
        for (const char* schema : {"89", "25", "51", "78", "28", "52", "59", "80"})
            held->applySectionDocument(QString::fromLatin1(schema), v);
        held->applyPresetsDocument(v, mseWorkerSitesOf(v));
        checkHeld(*held);
    }

    // The same input as every cache entry: stamped with this address when it
    // is an object, as raw text otherwise.
    QString text = QString::fromUtf8(bytes);
    if (v.is_object()) {
        Json entry = v;
        entry["src"] = kSource.toString().toStdString();
        text = QString::fromStdString(entry.dump());
    }
    for (const char* key : {ReleaseService::kWebConfigCache, ReleaseService::kReleaseCache,
                            ReleaseService::kSitesCache, ReleaseService::kAdRulesCache, ReleaseService::kAppWebCache,
                            ReleaseService::kSwitchesCache, ReleaseService::kCaptionCaptureCache,
                            ReleaseService::kMseCache, "ov.homeSites.config"})
        preferences().setString(QString::fromLatin1(key), text);
    const auto restored = makeService();
    checkHeld(*restored);
    return 0;
}
