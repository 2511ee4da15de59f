// The pure rules behind the caption source and the audio track: which audio
// track the audio route names and how its media id reads, the remembered
// source's keys and the source a media opens with, and the guard that keeps
// a stale pick from applying.

#include "app/player/audio_track_choice.h"
#include "app/player/player_source_choice_guard.h"
#include "app/player/source_preference.h"
#include "ov_protocol/media_identity.h"
#include "tests/support/test_main.h"

using namespace orvelle;

// QTest keeps column values by metatype, so each optional type used as a column is declared to
// Qt's type system here. The macro has to stand at global scope, outside any namespace, and before
// the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<orvelle::RememberedSource>)

namespace {

// Starts with the real content-id prefix, so the functions under test accept it as a content id;
// "lp:abc" and "lp:x" in the rows below are the counterexamples.
const QString kContent = QString::fromLatin1(kFingerprintIdPrefix) + QStringLiteral("ab12");
// A typed empty optional. QTest checks that a streamed value has the exact type of its column, so
// a bare std::nullopt would not do in a row.
const std::optional<QString> none;

// Wraps the text so its type matches an optional<QString> column; a plain QString would be refused
// as a type mismatch.
std::optional<QString> some(const QString& text) { return text; }

}  // namespace

// QTest runs each slot once per row of the function with the same name plus "_data". Rows share no
// state, so they can be added or reordered freely, but column names and types must match the
// QFETCH lines exactly.
class TestSourceChoice : public QObject {
    Q_OBJECT
private slots:
    // Only a plain decimal from 1 to 9999 counts as a track number. 9999 is the last accepted
    // value and 10000 the first refused for length.
    void trackNumber_data() {
        QTest::addColumn<std::optional<QString>>("id");
        QTest::addColumn<std::optional<int>>("number");
        QTest::newRow("one") << some("1") << std::optional<int>(1);
        QTest::newRow("four digits") << some("9999") << std::optional<int>(9999);
        QTest::newRow("five digits") << some("10000") << std::optional<int>();
        // "01" is refused rather than read as 1, so an accepted number has a single spelling.
        // trackOfId_data holds the suffix of a media id to the same rule.
        QTest::newRow("leading zero") << some("01") << std::optional<int>();
        QTest::newRow("zero") << some("0") << std::optional<int>();
        QTest::newRow("auto") << some("auto") << std::optional<int>();
        QTest::newRow("no") << some("no") << std::optional<int>();
        QTest::newRow("signed") << some("+2") << std::optional<int>();
        QTest::newRow("trailing space") << some("2 ") << std::optional<int>();
        QTest::newRow("none") << none << std::optional<int>();
    }
    void trackNumber() {
        QFETCH(std::optional<QString>, id);
        QFETCH(std::optional<int>, number);
        // Compares whole optionals, so a refused id must come back empty; a marker such as 0 or -1
        // would fail.
        QCOMPARE(audioTrackNumber(id), number);
    }

    // The first row meets every condition for naming a track: a numbered choice that differs from
    // the default, a content id as base, and a local media. From "the default" on, each row breaks
    // one of them and expects an empty result.
    void asrTrack_data() {
        QTest::addColumn<std::optional<QString>>("chosen");
        QTest::addColumn<std::optional<QString>>("defaultTrack");
        QTest::addColumn<std::optional<QString>>("base");
        QTest::addColumn<bool>("local");
        QTest::addColumn<std::optional<int>>("track");
        QTest::newRow("other track") << some("2") << some("1") << some(kContent) << true << std::optional<int>(2);
        // With the default unknown, the choice can't be shown to equal it, so track 2 is still
        // named.
        QTest::newRow("default unread") << some("2") << none << some(kContent) << true << std::optional<int>(2);
        // Choosing the default gives no number, and asrMediaId then leaves the base id without a
        // suffix, so the default track shares the plain id.
        QTest::newRow("the default") << some("1") << some("1") << some(kContent) << true << std::optional<int>();
        QTest::newRow("nothing chosen") << none << some("1") << some(kContent) << true << std::optional<int>();
        QTest::newRow("not numbered") << some("auto") << some("1") << some(kContent) << true << std::optional<int>();
        QTest::newRow("remote") << some("2") << some("1") << some(kContent) << false << std::optional<int>();
        QTest::newRow("not a content id") << some("2") << some("1") << some("lp:abc") << true << std::optional<int>();
        QTest::newRow("no base id") << some("2") << some("1") << none << true << std::optional<int>();
    }
    void asrTrack() {
        QFETCH(std::optional<QString>, chosen);
        QFETCH(std::optional<QString>, defaultTrack);
        QFETCH(std::optional<QString>, base);
        QFETCH(bool, local);
        QFETCH(std::optional<int>, track);
        // The first two arguments have the same type, so the compiler can't catch a swap. The
        // "other track" row does: swapped, it would give 1 instead of 2.
        QCOMPARE(asrAudioTrack(chosen, defaultTrack, base, local), track);
    }

    // Covers both directions: a base id and track become a media id, and that id is read back.
    // Track 2 gives the content id plus ".a2", which reads back as the text "2", not as a number.
    void mediaIds_data() {
        QTest::addColumn<std::optional<QString>>("base");
        QTest::addColumn<std::optional<int>>("track");
        QTest::addColumn<std::optional<QString>>("mediaId");
        QTest::addColumn<std::optional<QString>>("trackOfId");
        QTest::newRow("plain") << some(kContent) << std::optional<int>() << some(kContent) << none;
        QTest::newRow("track 2") << some(kContent) << std::optional<int>(2) << some(kContent + ".a2") << some("2");
        QTest::newRow("track 9999") << some(kContent) << std::optional<int>(9999) << some(kContent + ".a9999")
                                    << some("9999");
        // Without a base no id is invented from the track alone, and reading an absent id gives an
        // absent track.
        QTest::newRow("no base") << none << std::optional<int>(2) << none << none;
        // Only content ids carry an audio track.
        QTest::newRow("other id") << some("lp:x") << std::optional<int>(3) << some("lp:x.a3") << none;
    }
    void mediaIds() {
        QFETCH(std::optional<QString>, base);
        QFETCH(std::optional<int>, track);
        QFETCH(std::optional<QString>, mediaId);
        QFETCH(std::optional<QString>, trackOfId);
        QCOMPARE(asrMediaId(base, track), mediaId);
        // Reads the expected id, which equals the built one by now, since a failed QCOMPARE
        // returns from the slot.
        QCOMPARE(audioTrackIdOf(mediaId), trackOfId);
    }

    // Suffixes that must not read as an audio track. A valid one is ".a" plus one to four digits
    // without a leading zero, at the very end of the id.
    void trackOfId_data() {
        QTest::addColumn<std::optional<QString>>("mediaId");
        QTest::addColumn<std::optional<QString>>("track");
        QTest::newRow("zero") << some(kContent + ".a0") << none;
        QTest::newRow("leading zero") << some(kContent + ".a02") << none;
        QTest::newRow("five digits") << some(kContent + ".a12345") << none;
        // Only the letter "a" marks an audio track; a ".t" suffix is left alone.
        QTest::newRow("subtitle track") << some(kContent + ".t3") << none;
        QTest::newRow("in the middle") << some(kContent + ".a2x") << none;
        QTest::newRow("none") << none << none;
    }
    void trackOfId() {
        QFETCH(std::optional<QString>, mediaId);
        QFETCH(std::optional<QString>, track);
        QCOMPARE(audioTrackIdOf(mediaId), track);
    }

    // A local media has the key "file". A remote one with an http or https address has "host:"
    // plus the lower-case host, and any other remote address has no key, so nothing can be
    // remembered under it.
    void preferenceKeys_data() {
        QTest::addColumn<std::optional<QString>>("address");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<std::optional<QString>>("key");
        QTest::newRow("local file") << none << false << some("file");
        // The remote flag decides, not the address: a local file that came with a page address
        // still gets "file" rather than "host:a.example".
        QTest::newRow("local with a page") << some("https://a.example/v") << false << some("file");
        // Scheme, path and query are dropped, so all videos of one host share a remembered source.
        QTest::newRow("https") << some("https://Video.Example.com/watch?v=1") << true << some("host:video.example.com");
        QTest::newRow("www dropped") << some("http://WWW.example.com/") << true << some("host:example.com");
        QTest::newRow("only www once") << some("https://www.www.example.com/") << true
                                       << some("host:www.example.com");
        QTest::newRow("other scheme") << some("ftp://example.com/") << true << none;
        // A file address flagged as remote gets no key; it does not fall back to "file".
        QTest::newRow("file scheme") << some("file:///home/a.mp4") << true << none;
        QTest::newRow("no host") << some("https:///path") << true << none;
        QTest::newRow("unparsable") << some("http://exa mple.com/") << true << none;
        QTest::newRow("absent") << none << true << none;
    }
    void preferenceKeys() {
        QFETCH(std::optional<QString>, address);
        QFETCH(bool, remote);
        QFETCH(std::optional<QString>, key);
        QCOMPARE(playerSourcePreferenceKey(address, remote), key);
    }

    // A remembered source is used when it is available. If it is missing but the other one exists,
    // the other is used and notice is set: asr remembered without audio gives the track with a
    // notice.
    void defaults_data() {
        QTest::addColumn<bool>("hasAudio");
        QTest::addColumn<bool>("hasTrack");
        QTest::addColumn<std::optional<RememberedSource>>("remembered");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<bool>("useTrack");
        const auto asr = std::optional<RememberedSource>(RememberedSource::asr);
        const auto track = std::optional<RememberedSource>(RememberedSource::track);
        const auto nothing = std::optional<RememberedSource>();
        QTest::newRow("asr, both") << true << true << asr << false << false;
        QTest::newRow("asr, no audio") << false << true << asr << true << true;
        QTest::newRow("asr, audio only") << true << false << asr << false << false;
        // With nothing to switch to, there is neither a track nor a notice.
        QTest::newRow("asr, neither") << false << false << asr << false << false;
        QTest::newRow("track, both") << true << true << track << false << true;
        QTest::newRow("track, no track") << true << false << track << true << false;
        QTest::newRow("track, track only") << false << true << track << false << true;
        QTest::newRow("track, neither") << false << false << track << false << false;
        // With nothing remembered, the track wins over audio, and no notice is due because no
        // choice was overridden.
        QTest::newRow("none, track") << true << true << nothing << false << true;
        QTest::newRow("none, audio only") << true << false << nothing << false << false;
    }
    void defaults() {
        QFETCH(bool, hasAudio);
        QFETCH(bool, hasTrack);
        QFETCH(std::optional<RememberedSource>, remembered);
        QFETCH(bool, notice);
        QFETCH(bool, useTrack);
        // The parentheses keep the macro from splitting its arguments at the comma inside the
        // braces.
        QCOMPARE(defaultSource(hasAudio, hasTrack, remembered), (DefaultSource{notice, useTrack}));
    }

    // The change text picks a branch in guard(), so both spellings must agree. An unknown text
    // changes nothing: a row expecting false then fails, but one expecting true would still pass.
    void guard_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("current");
        QTest::newRow("nothing") << "" << true;
        QTest::newRow("unmounted") << "mounted" << false;
        QTest::newRow("not shown") << "active" << false;
        QTest::newRow("other source") << "source" << false;
        QTest::newRow("other location") << "location" << false;
        QTest::newRow("media id") << "mediaId" << false;
        QTest::newRow("media id gone") << "mediaIdGone" << false;
        QTest::newRow("other material") << "material" << false;
        QTest::newRow("signed-in session") << "session" << false;
        QTest::newRow("languages") << "languages" << false;
        QTest::newRow("a start elsewhere") << "start" << false;
        QTest::newRow("a language restart") << "language" << false;
        QTest::newRow("own stop") << "ownStop" << true;
    }
    void guard() {
        QFETCH(QString, change);
        QFETCH(bool, current);
        // These four only lend addresses. All hold 0, so the guard can tell the objects apart by
        // identity alone.
        int source = 0;
        int otherSource = 0;
        int material = 0;
        int otherMaterial = 0;
        // Filled by position: 3 is the session counter, 5 the start generation and 7 the language
        // generation. The branches below move each of them up by one.
        const SourceChoiceFacts before{true, true, &source, "/v.mp4", kContent, &material, 3, "zh|", 5, 7};
        PlayerSourceChoiceGuard guard(before);
        // Starts as an exact copy, so a row's result is due to the one fact its branch changes.
        SourceChoiceFacts now = before;
        if (change == "mounted")
            now.mounted = false;
        else if (change == "active")
            now.active = false;
        else if (change == "source")
            now.source = &otherSource;
        else if (change == "location")
            now.sourceLocation = "/w.mp4";
        else if (change == "mediaId")
            now.mediaId = kContent + ".a2";
        else if (change == "mediaIdGone")
            now.mediaId.reset();
        else if (change == "material")
            now.material = &otherMaterial;
        else if (change == "session")
            now.sessionCounter = 4;
        else if (change == "languages")
            now.languages = "en|";
        else if (change == "start")
            now.startGeneration = 6;
        else if (change == "language")
            now.languageGeneration = 8;
        else if (change == "ownStop") {
            // Either of these two changes alone makes the guard stale, as the "start" and
            // "language" rows show.
            now.startGeneration = 6;
            now.languageGeneration = 8;
            // Tells the guard the new generations are its own doing, so the pick stays current.
            // The language generation (8) comes first and the start generation (6) second, the
            // reverse of their order in the facts.
            guard.afterOwnStop(8, 6);
        }
        QCOMPARE(guard.current(now), current);
    }
};

OV_TEST_MAIN(TestSourceChoice)
#include "test_source_choice.moc"
