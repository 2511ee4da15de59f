// The demo sample: the shipped clip and caption assets, the manifest and
// caption checks with their failure codes, cue lookup and the demo playback's
// once-only events.

#include "app/extraction/demo_sample.h"
#include "tests/support/test_main.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>
#include <qcorotimer.h>
#include <qcorotask.h>

#include <nlohmann/json.hpp>

#include <map>

using namespace orvelle;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Digest the build gives for the clip. It goes both into each DemoSample built with it and into
// the clip entry of the fake manifest, so the two agree unless a test changes one of them.
const QString kDigest = QStringLiteral(ORVELLE_DEMO_MEDIA_SHA256);
const QString kFolder = QString::fromLatin1(DemoSample::assetFolder);

// Lowercase hex, 64 characters. The comparison with kDigest is case-sensitive, so the build has to
// give its digest in lowercase as well.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString dump(const Json& json) {
    return QString::fromStdString(json.dump());
}

// Caption file that matches the fake manifest in media id and version. The version is the string
// "2"; as a number it would be another JSON type. The outer braces become an object because every
// inner list is a pair that starts with a string.
Json captionsJson(Json cues, const QString& lang = QStringLiteral("xx")) {
    Json json = {{"schema", "ov-demo-captions-v1"},
                 {"mediaId", DemoSample::demoMediaId().toStdString()},
                 {"version", "2"},
                 {"lang", lang.toStdString()},
                 {"cues", std::move(cues)}};
    return json;
}

// Two valid cues of start, end, text and source text. They also cover what a strict check might
// wrongly refuse: the second starts exactly where the first ends (2.0), has an integer end time
// and has null for its source text.
Json goodCues() {
    return Json::array({Json::array({0.5, 2.0, "uno", "one"}), Json::array({2.0, 4, "dos", nullptr})});
}

// An asset bundle in memory: a manifest over the given caption files, with
// their real digests unless a test overrides them.
struct FakeAssets {
    // Asset text by full path, folder included, since the reader looks up the path exactly as it
    // is asked for.
    std::map<QString, QString> files;
    // Number of reads for each path, failed ones included. The cache test uses it to show that a
    // repeated request does not touch the manifest.
    std::map<QString, int> reads;

    // Each digest is taken from the very text that is stored, so an entry and its file agree. A
    // test that wants broken captions must alter the JSON before this call; altering the stored
    // text afterwards would break the digest too.
    static FakeAssets with(const std::map<QString, Json>& captionsByLang) {
        FakeAssets assets;
        Json languages = Json::object();
        for (const auto& [lang, captions] : captionsByLang) {
            const QString name = QStringLiteral("captions-%1.json").arg(lang);
            const QString text = dump(captions);
            assets.files[kFolder + name] = text;
            languages[lang.toStdString()] = {{"path", name.toStdString()},
                                             {"sha256", sha256(text.toUtf8()).toStdString()}};
        }
        assets.setManifest({{"schema", "ov-demo-manifest-v1"},
                            {"version", "2"},
                            {"clip", {{"mediaId", DemoSample::demoMediaId().toStdString()},
                                      {"sha256", kDigest.toStdString()}}},
                            {"languages", languages}});
        return assets;
    }

    // Returns a parsed copy, so a change takes effect only once it is passed to setManifest.
    // Throws if the manifest has been erased or is not valid JSON.
    Json manifest() const { return Json::parse(files.at(kFolder + QStringLiteral("manifest.json")).toStdString()); }
    void setManifest(const Json& manifest) { files[kFolder + QStringLiteral("manifest.json")] = dump(manifest); }

    // The reader keeps a pointer to this object. The FakeAssets must therefore stay in place and
    // outlive every DemoSample that uses it, which is why the tests declare the assets before the
    // sample. Later edits to the files are seen by the next read.
    DemoSample::AssetReader reader() {
        return [this](QString path) -> QCoro::Task<QString> {
            // Counted before the lookup, so a read of a missing asset counts too.
            ++reads[path];
            const auto it = files.find(path);
            // The exception is kept in the task and thrown again where the task is awaited. The
            // tests expect DemoSample to turn it into the "captions_read" failure.
            if (it == files.end())
                throw std::runtime_error("no such asset");
            // A copy: the task would move an lvalue it is given out of the map.
            co_return QString(it->second);
        };
    }
};

// One recorded playback event. The defaulted comparison covers the detail as well, so an event
// with no detail differs from one with an empty detail.
struct Event {
    QString name;
    std::optional<QString> detail;
    bool operator==(const Event&) const = default;
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows for
// the slot it is named after. Each test builds its own DemoSample, so no cached captions or last
// failure carry over.
class TestDemo : public QObject {
    Q_OBJECT

private slots:
    // The clip in the source tree is the one the build names.
    void shippedClipMatchesBuild() {
        QFile clip(QStringLiteral(ORVELLE_SOURCE_DIR "/assets/demo/tears-of-steel/v2/clip.mp4"));
        QVERIFY(clip.open(QIODevice::ReadOnly));
        const QByteArray bytes = clip.readAll();
        QVERIFY(bytes.size() < 1'500'000);
        QCOMPARE(sha256(bytes), kDigest);

        // The content fingerprint: a manifest of the size and four 64 KiB
        // samples, then the samples, each behind its 4-byte big-endian length.
        const qint64 size = bytes.size();
        // Start and end offsets, end exclusive. For a clip of 1,000,000 bytes the centres are 0,
        // 333333, 666666 and 999999, giving starts of 0, 300565, 633898 and 934464. For a clip of
        // 65536 bytes or fewer all four ranges are the whole file, and the duplicate check keeps
        // just one.
        QList<QPair<qint64, qint64>> ranges;
        for (int i = 0; i < 4; ++i) {
            // Multiplying before dividing keeps the last centre exactly on the last byte, size -
            // 1.
            const qint64 centre = (size - 1) * i / 3;
            // Moves a sample that would cross either end of the file back inside, so it keeps its
            // full 64 KiB when the file is that long. The inner maximum stops the start from going
            // negative for a shorter file.
            const qint64 start = std::min(std::max<qint64>(centre - 32768, 0), std::max<qint64>(size - 65536, 0));
            const QPair<qint64, qint64> range{start, std::min(start + 65536, size)};
            if (!ranges.contains(range))
                ranges << range;
        }
        // The manifest lists the ranges in this order and the samples are hashed in the same
        // order, so both loops below must use this list unchanged.
        std::sort(ranges.begin(), ranges.end());
        QStringList parts;
        for (const auto& [start, end] : ranges)
            parts << QStringLiteral("{\"start\":%1,\"end\":%2}").arg(start).arg(end);
        // Built by hand because the digest covers these exact bytes: another key order or a single
        // added space would give a different media id.
        const QByteArray manifest = QStringLiteral("{\"version\":\"private-media-content-fingerprint-v1\",\"size\":%1,"
                                                   "\"ranges\":[%2]}")
                                        .arg(size)
                                        .arg(parts.join(QLatin1Char(',')))
                                        .toUtf8();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The length in front of each part fixes where one part ends and the next begins.
        // Converting it to big-endian gives the same digest on any host byte order.
        auto feed = [&hash](const QByteArray& data) {
            const quint32 length = qToBigEndian(quint32(data.size()));
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(&length), 4));
            hash.addData(data);
        };
        feed(manifest);
        // mid takes a length as its second argument, not an end offset, hence the subtraction.
        for (const auto& [start, end] : ranges)
            feed(bytes.mid(start, end - start));
        QCOMPARE(QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:") +
                     QString::fromLatin1(hash.result().toHex()),
                 DemoSample::demoMediaId());
        QVERIFY(DemoSample::isSample(DemoSample::demoMediaId()));
        // One extra character is enough to be refused, so the id is compared as a whole and not as
        // a prefix.
        QVERIFY(!DemoSample::isSample(DemoSample::demoMediaId() + QLatin1Char('x')));
    }

    // The first column is the language asked for, the second the one the captions must report.
    // They differ only in the last row, where Italian has no entry and gets the English file.
    void shippedCaptionsLoad_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("firstText");
        QTest::newRow("en") << "en" << "en" << "Welcome to Orvelle.";
        QTest::newRow("zh") << "zh" << "zh" << "欢迎使用 Orvelle。";
        QTest::newRow("zh-hant") << "zh-hant" << "zh-hant" << "歡迎使用 Orvelle。";
        QTest::newRow("ja") << "ja" << "ja" << "Orvelle へようこそ。";
        QTest::newRow("es") << "es" << "es" << "Te damos la bienvenida a Orvelle.";
        QTest::newRow("no entry: English") << "it" << "en" << "Welcome to Orvelle.";
    }
    void shippedCaptionsLoad() {
        QFETCH(QString, language);
        QFETCH(QString, lang);
        QFETCH(QString, firstText);
        // With no reader passed, the sample uses its default one, so this test goes through the
        // shipped manifest and caption files.
        DemoSample sample(kDigest);
        const auto captions = QCoro::waitFor(sample.captions(language));
        QVERIFY2(captions, qPrintable(sample.lastFailure().value_or(QString())));
        QCOMPARE(captions->lang, lang);
        // Every shipped language has the same nine cues, so adding a sentence means adding it to
        // all the files and changing this number.
        QCOMPARE(captions->cues.size(), std::size_t(9));
        QCOMPARE(captions->cues.front().text, firstText);
        // The translated files carry the English sentence as source text. The English file is left
        // out of the check.
        if (lang != QLatin1String("en"))
            QCOMPARE(captions->cues.front().sourceText, std::optional<QString>(QStringLiteral("Welcome to Orvelle.")));
        // Cues cover the spoken sentences: one at the middle of the first.
        const Cue& first = captions->cues.front();
        QCOMPARE(captions->cueAt((first.start + first.end) / 2), std::optional<Cue>(first));
        QVERIFY(!captions->cueAt(0.1));  // before the first sentence
    }

    // The shipped files are intact here and only the digest given to the sample differs, so the
    // failure shows that the sample compares it with the manifest's clip entry.
    void aBuildDigestOtherThanTheManifestsFails() {
        DemoSample sample(QString(64, QLatin1Char('0')));
        QVERIFY(!QCoro::waitFor(sample.captions(QStringLiteral("ja"))));
        QCOMPARE(sample.lastFailure(), std::optional<QString>(QStringLiteral("captions_manifest")));
    }

    // The code tells which step failed: captions_read for a file that cannot be read,
    // captions_manifest for a manifest that is malformed or names another clip, captions_lang for
    // no usable entry, captions_sha for a digest mismatch and captions_parse for caption content
    // that is refused.
    void loadFailures_data() {
        QTest::addColumn<QString>("mutation");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no manifest") << "drop-manifest" << "fr" << "captions_read";
        QTest::newRow("manifest not JSON") << "manifest-text" << "fr" << "captions_manifest";
        QTest::newRow("version as a number") << "version-number" << "fr" << "captions_manifest";
        QTest::newRow("other clip digest") << "clip-sha" << "fr" << "captions_manifest";
        QTest::newRow("other clip id") << "clip-id" << "fr" << "captions_manifest";
        QTest::newRow("no languages object") << "languages-list" << "fr" << "captions_manifest";
        // Asks for "ja" because the fake manifest still has an "fr" entry; a request for "fr"
        // would find it and never need the missing English one.
        QTest::newRow("no entry and no en") << "drop-en" << "ja" << "captions_lang";
        QTest::newRow("entry without path") << "entry-no-path" << "fr" << "captions_manifest";
        QTest::newRow("caption file missing") << "drop-file" << "fr" << "captions_read";
        QTest::newRow("caption digest differs") << "file-sha" << "fr" << "captions_sha";
        QTest::newRow("cue start equals end") << "cue-empty" << "fr" << "captions_parse";
        QTest::newRow("cue text is a number") << "cue-number" << "fr" << "captions_parse";
        QTest::newRow("cues out of order") << "cue-order" << "fr" << "captions_parse";
        QTest::newRow("cue of three elements") << "cue-short" << "fr" << "captions_parse";
        QTest::newRow("no cues") << "no-cues" << "fr" << "captions_parse";
        QTest::newRow("captions of another clip") << "captions-id" << "fr" << "captions_parse";
    }
    // Caption mutations are made before the assets are built, so the digest matches the altered
    // text and loading gets as far as parsing. Manifest mutations are made afterwards on the
    // finished manifest.
    void loadFailures() {
        QFETCH(QString, mutation);
        QFETCH(QString, language);
        QFETCH(QString, failure);

        Json fr = captionsJson(goodCues(), QStringLiteral("fr"));
        // Each cue mutation replaces only the second cue and breaks one rule. The first cue starts
        // at 0.5, so a start of 3.0 is in order, while the 0.1 of "cue-order" comes too early
        // although its own range of 0.1 to 4.0 is valid.
        if (mutation == QLatin1String("cue-empty"))
            fr["cues"][1] = Json::array({3.0, 3.0, "x", "y"});
        else if (mutation == QLatin1String("cue-number"))
            fr["cues"][1] = Json::array({3.0, 4.0, 5, "y"});
        else if (mutation == QLatin1String("cue-order"))
            fr["cues"][1] = Json::array({0.1, 4.0, "x", "y"});
        else if (mutation == QLatin1String("cue-short"))
            fr["cues"][1] = Json::array({3.0, 4.0, "x"});
        else if (mutation == QLatin1String("no-cues"))
            fr["cues"] = Json::array();
        else if (mutation == QLatin1String("captions-id"))
            fr["mediaId"] = "private-content:other";
        FakeAssets assets = FakeAssets::with({{QStringLiteral("fr"), fr},
                                              {QStringLiteral("en"), captionsJson(goodCues(), QStringLiteral("en"))}});
        Json manifest = assets.manifest();
        const QString manifestPath = kFolder + QStringLiteral("manifest.json");
        if (mutation == QLatin1String("drop-manifest"))
            assets.files.erase(manifestPath);
        else if (mutation == QLatin1String("manifest-text"))
            assets.files[manifestPath] = QStringLiteral("{\"schema\":");
        else if (mutation == QLatin1String("version-number"))
            manifest["version"] = 2;
        else if (mutation == QLatin1String("clip-sha"))
            manifest["clip"]["sha256"] = std::string(64, 'a');
        else if (mutation == QLatin1String("clip-id"))
            manifest["clip"]["mediaId"] = "private-content:other";
        else if (mutation == QLatin1String("languages-list"))
            manifest["languages"] = Json::array();
        else if (mutation == QLatin1String("drop-en"))
            manifest["languages"].erase("en");
        else if (mutation == QLatin1String("entry-no-path"))
            manifest["languages"]["fr"].erase("path");
        else if (mutation == QLatin1String("drop-file"))
            assets.files.erase(kFolder + QStringLiteral("captions-fr.json"));
        else if (mutation == QLatin1String("file-sha"))
            manifest["languages"]["fr"]["sha256"] = sha256("other").toStdString();
        // Writing the manifest back in these two cases would restore the erased or cut-off file
        // and undo the mutation.
        if (mutation != QLatin1String("drop-manifest") && mutation != QLatin1String("manifest-text"))
            assets.setManifest(manifest);

        DemoSample sample(kDigest, {}, assets.reader());
        QVERIFY(!QCoro::waitFor(sample.captions(language)));
        QCOMPARE(sample.lastFailure(), std::optional<QString>(failure));
    }

    // The order is the language's own entry, then "zh" for "zh-hant", then "en". The step between
    // the Chinese variants goes one way only: "zh" is not served from "zh-hant".
    void chooseManifestEntry_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("lang");
        QTest::newRow("own entry") << QStringList{"en", "zh", "zh-hant"} << "zh-hant" << "zh-hant";
        QTest::newRow("zh-hant uses zh") << QStringList{"en", "zh"} << "zh-hant" << "zh";
        QTest::newRow("zh-hant without zh uses en") << QStringList{"en", "ja"} << "zh-hant" << "en";
        QTest::newRow("zh does not use zh-hant") << QStringList{"en", "zh-hant"} << "zh" << "en";
        QTest::newRow("unknown uses en") << QStringList{"en", "zh"} << "sv" << "en";
    }
    void chooseManifestEntry() {
        QFETCH(QStringList, entries);
        QFETCH(QString, language);
        QFETCH(QString, lang);
        // Each file names its own language in "lang", so the value the captions report tells which
        // file was chosen.
        std::map<QString, Json> files;
        for (const QString& entry : entries)
            files[entry] = captionsJson(goodCues(), entry);
        FakeAssets assets = FakeAssets::with(files);
        DemoSample sample(kDigest, {}, assets.reader());
        const auto captions = QCoro::waitFor(sample.captions(language));
        QVERIFY(captions);
        QCOMPARE(captions->lang, lang);
    }

    // The steps build on each other: "de" is loaded and cached first, then the manifest is taken
    // away and put back to tell cached answers from fresh loads.
    void cachesSuccessesAndResetsTheFailure() {
        Json noLang = captionsJson(goodCues());
        noLang.erase("lang");
        FakeAssets assets = FakeAssets::with({{QStringLiteral("en"), noLang}});
        DemoSample sample(kDigest, {}, assets.reader());
        const QString manifestPath = kFolder + QStringLiteral("manifest.json");

        auto captions = QCoro::waitFor(sample.captions(QStringLiteral("de")));
        QVERIFY(captions);
        QCOMPARE(captions->lang, QStringLiteral("de"));  // no "lang": the requested language
        // Two rounds, because a cache that moved its captions out would hand them over once and
        // come back empty the next time.
        for (int i = 0; i < 2; ++i) {  // the cache keeps what it hands out
            const auto again = QCoro::waitFor(sample.captions(QStringLiteral("de")));
            QVERIFY(again);
            QCOMPARE(again->cues, captions->cues);
        }
        // Three requests for "de" and one read: the repeats are answered without going back to the
        // manifest.
        QCOMPARE(assets.reads[manifestPath], 1);

        const QString saved = assets.files[manifestPath];
        assets.files.erase(manifestPath);
        // "ko" has not been loaded yet, so it needs the manifest again and fails, even though the
        // manifest was read earlier for "de".
        QVERIFY(!QCoro::waitFor(sample.captions(QStringLiteral("ko"))));
        QCOMPARE(sample.lastFailure(), std::optional<QString>(QStringLiteral("captions_read")));
        QVERIFY(QCoro::waitFor(sample.captions(QStringLiteral("de"))));  // cached: failure stays
        QCOMPARE(sample.lastFailure(), std::optional<QString>(QStringLiteral("captions_read")));
        assets.files[manifestPath] = saved;
        // The failed attempt was not cached, so the same request works once the manifest is back,
        // and this successful load clears the last failure.
        QVERIFY(QCoro::waitFor(sample.captions(QStringLiteral("ko"))));
        QCOMPARE(sample.lastFailure(), std::nullopt);
    }

    // The cues are a from 0 to 2, b from 1 to 3 and c from 5 to 6. A cue holds from its start up
    // to but not including its end: at 2.0 a is over and b answers, and at 3.0 nothing does. An
    // empty expected text means no cue.
    void cueAtEdges_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<QString>("expected");
        QTest::newRow("before all") << -1.0 << "";
        QTest::newRow("first start") << 0.0 << "a";
        QTest::newRow("overlap answers first") << 1.5 << "a";
        QTest::newRow("first end is exclusive") << 2.0 << "b";
        QTest::newRow("second only") << 2.5 << "b";
        QTest::newRow("second end") << 3.0 << "";
        QTest::newRow("in the gap") << 4.0 << "";
        QTest::newRow("third") << 5.0 << "c";
        QTest::newRow("after all") << 9.0 << "";
    }
    void cueAtEdges() {
        QFETCH(double, t);
        QFETCH(QString, expected);
        // The fourth element may be something other than a string: null and the number 7 both
        // parse and leave the source text unset, so only c has one. A number as the cue text, by
        // contrast, is refused in loadFailures.
        const auto captions = DemoCaptions::parse(
            dump(captionsJson(Json::array({Json::array({0, 2, "a", nullptr}), Json::array({1, 3, "b", 7}),
                                           Json::array({5, 6, "c", "C"})}))),
            QStringLiteral("xx"));
        QVERIFY(captions);
        const auto cue = captions->cueAt(t);
        QCOMPARE(cue ? cue->text : QString(), expected);
        if (cue)
            QCOMPARE(cue->sourceText.has_value(), cue->text == QLatin1String("c"));
    }

    // A target that is not English is kept as it is. For an English target the rows expect the
    // option that is not English, here "ja", and Spanish when the options hold only English or
    // nothing.
    void languageFor_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en-GB with ja") << "en-GB" << QStringList{"en", "ja"} << "ja";
        QTest::newRow("English only") << "en-GB" << QStringList{"en", "en-US"} << "es";
        QTest::newRow("fr") << "fr" << QStringList{"en"} << "fr";
        QTest::newRow("zh-hant") << "zh-hant" << QStringList{} << "zh-hant";
        QTest::newRow("en with nothing") << "en" << QStringList{} << "es";
    }
    void languageFor() {
        QFETCH(QString, target);
        QFETCH(QStringList, options);
        QFETCH(QString, expected);
        QCOMPARE(DemoSample::languageFor(target, options), expected);
    }

    // The order of the calls matters: "completed" and "signed_in" count only after a cue has been
    // shown, so the same calls are made both before and after that point.
    void playbackShowsCaptionsAndRecordsEventsOnce() {
        DemoSample sample(kDigest);
        QList<Event> events;
        DemoPlayback playback(&sample, [&](const QString& name, const std::optional<QString>& detail) {
            events << Event{name, detail};
        });
        // Another media id is refused, and so is the demo clip when the last argument is true.
        // Neither attempt leaves captions behind.
        QVERIFY(!QCoro::waitFor(playback.load(QStringLiteral("private-content:other"), QStringLiteral("ja"), false)));
        QVERIFY(!QCoro::waitFor(playback.load(DemoSample::demoMediaId(), QStringLiteral("ja"), true)));
        QVERIFY(!playback.hasCaptions());

        QVERIFY(QCoro::waitFor(playback.load(DemoSample::demoMediaId(), QStringLiteral("ja"), false)));
        const double t = 2.0;  // inside the first sentence
        QVERIFY(!playback.cueAt(true, false, t));   // a session is active
        QVERIFY(!playback.cueAt(false, true, t));   // signed in
        playback.completed(false, false);
        playback.authChanged(true);
        QVERIFY(events.isEmpty());  // neither before "shown"

        // The first cue handed out records "shown". The next call also gets a cue but must not
        // record it again.
        QCOMPARE(playback.cueAt(false, false, t)->text, QStringLiteral("Orvelle へようこそ。"));
        QVERIFY(playback.cueAt(false, false, t + 0.1));
        QVERIFY(!playback.cueAt(false, false, 0.2));
        playback.completed(true, false);  // a session is active: not completed
        playback.completed(false, false);
        playback.completed(false, false);
        // Only a change to true records "signed_in". This call adds nothing, and of the two that
        // follow only the first counts.
        playback.authChanged(false);
        playback.authChanged(true);
        playback.authChanged(true);
        QCOMPARE(events, (QList<Event>{{QStringLiteral("shown"), std::nullopt},
                                       {QStringLiteral("completed"), std::nullopt},
                                       {QStringLiteral("signed_in"), std::nullopt}}));

        // A reload is needed only for a language other than the loaded one, and not even then when
        // the last argument is true.
        QVERIFY(!playback.needsReload(QStringLiteral("ja"), false));
        QVERIFY(playback.needsReload(QStringLiteral("es"), false));
        QVERIFY(!playback.needsReload(QStringLiteral("es"), true));
    }

    void unavailableIsRecordedOnceWithTheFailure() {
        FakeAssets assets;  // no manifest at all
        DemoSample sample(kDigest, {}, assets.reader());
        QList<Event> events;
        DemoPlayback playback(&sample, [&](const QString& name, const std::optional<QString>& detail) {
            events << Event{name, detail};
        });
        QVERIFY(!QCoro::waitFor(playback.load(DemoSample::demoMediaId(), QStringLiteral("ja"), false)));
        // A second failed load, for another language, must not add a second "unavailable" event.
        QVERIFY(!QCoro::waitFor(playback.load(DemoSample::demoMediaId(), QStringLiteral("es"), false)));
        QCOMPARE(events, (QList<Event>{{QStringLiteral("unavailable"), QStringLiteral("captions_read")}}));
        QVERIFY(!playback.needsReload(QStringLiteral("fr"), false));  // nothing loaded
        QVERIFY(!playback.cueAt(false, false, 1.0));
    }

    // A load overtaken by one for another language keeps the later captions.
    void laterLanguageWins() {
        FakeAssets assets = FakeAssets::with({{QStringLiteral("ja"), captionsJson(goodCues(), QStringLiteral("ja"))},
                                              {QStringLiteral("es"), captionsJson(goodCues(), QStringLiteral("es"))}});
        auto inner = assets.reader();
        // Only the Japanese caption file is delayed; the manifest and the Spanish file are
        // answered at once. The path is taken by value because it is used again after the sleep,
        // when a reference could be dangling.
        DemoSample sample(kDigest, {}, [inner](QString path) -> QCoro::Task<QString> {
            if (path.endsWith(QLatin1String("captions-ja.json")))
                co_await QCoro::sleepFor(50ms);
            co_return co_await inner(path);
        });
        DemoPlayback playback(&sample, {});
        // A QCoro task starts running when it is called, so this load is already waiting in the
        // sleep when the Spanish one begins.
        auto slow = playback.load(DemoSample::demoMediaId(), QStringLiteral("ja"), false);
        QVERIFY(QCoro::waitFor(playback.load(DemoSample::demoMediaId(), QStringLiteral("es"), false)));
        // Waiting for the slow load before looking at the captions is the point of the test:
        // checked earlier, they would be Spanish even if the late result went on to replace them.
        // It also finishes the task before the playback and sample it uses are destroyed.
        QVERIFY(QCoro::waitFor(std::move(slow)));  // dropped, but captions are loaded
        QCOMPARE(playback.captions()->lang, QStringLiteral("es"));
    }
};

// The test class is defined in this source file, so its moc output has to be included here as
// well.
OV_TEST_MAIN(TestDemo)
#include "test_demo.moc"
