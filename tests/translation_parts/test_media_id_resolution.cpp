// Media ids of local files: the content fingerprint read from disk, the same
// for the same bytes wherever they lie, none with a "media_id_error" mark for
// files that cannot be read, and exactly one "media_id" mark per resolution.

#include "app/telemetry/metrics.h"
#include "app/translation/media_id_resolution.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/media_identity.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

// One telemetry mark as it was forwarded, with its properties in the order they were written.
struct Mark {
    QString name;
    Json props;
};

// The seed decides the bytes, so equal arguments give equal files and another seed gives other
// content of the same size. The buffer may start uninitialized because the loop overwrites it
// fully. The file is closed on return, before a caller reads it. An empty result means it could
// not be opened.
QString writeRandomFile(const QString& path, qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& c : bytes)
        c = char(generator.generate() & 0xff);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes);
    return path;
}

}  // namespace

class TestMediaIdResolution : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Must stay above _metrics, which is built with this clock; members are initialized in the
    // order they are declared.
    test::FakeClock _clock;
    Metrics _metrics{_clock};
    QList<Mark> _marks;

    // Clears the marks first, so that afterwards _marks holds those of this one resolution.
    // Without a resolver argument the context carries an empty one, which remoteSeam relies on.
    std::optional<QString> resolve(MediaIdSource source, RemoteMediaIdResolver remote = {}) {
        _marks.clear();
        MediaIdContext context;
        context.clock = &_clock;
        context.remote = std::move(remote);
        return test::waitForOrThrow(resolveMediaId(_metrics, std::move(source), context));
    }

    // Works out the expected id directly from the byte source, past resolveMediaId, so the two
    // ways can be compared.
    QString fingerprintOf(const QString& path) {
        auto file = test::waitForOrThrow(FileByteRangeSource::open(path));
        const MediaIdentity id = test::waitForOrThrow(computeMediaIdentity(*file));
        test::waitForOrThrow(file->close());
        return id.id;
    }

private slots:
    // Qt Test runs this once before the tests. From here on the marks land in _marks, which
    // resolve() empties each time.
    void initTestCase() {
        _metrics.setForward([this](const QString& name, const Json& props) { _marks << Mark{name, props}; });
    }

    void localFiles_data() {
        QTest::addColumn<qint64>("size");  // -1: no file
        QTest::addColumn<bool>("resolves");
        QTest::newRow("small file") << qint64(1000) << true;
        QTest::newRow("file with four samples") << qint64(3 * 1024 * 1024) << true;
        QTest::newRow("empty file") << qint64(0) << false;
        QTest::newRow("missing file") << qint64(-1) << false;
    }
    void localFiles() {
        QFETCH(qint64, size);
        QFETCH(bool, resolves);
        // The row name goes into the file name, so rows never see each other's files and the
        // missing file is really missing.
        const QString path = _dir.filePath(QStringLiteral("clip-%1.mp4").arg(QTest::currentDataTag()));
        if (size >= 0) QVERIFY(!writeRandomFile(path, size, 7).isEmpty());

        const auto id = resolve({path, std::nullopt});
        if (resolves) {
            QVERIFY(id);
            QVERIFY(id->startsWith(QLatin1String(kFingerprintIdPrefix)));
            QCOMPARE(*id, fingerprintOf(path));
            QCOMPARE(_marks.size(), 1);
        } else {
            QVERIFY(!id);
            // A failure leaves two marks in a fixed order: first the error, then the usual
            // "media_id". That is why the common check below takes the last mark and not the
            // first.
            QCOMPARE(_marks.size(), 2);
            QCOMPARE(_marks[0].name, QStringLiteral("media_id_error"));
            const QString error = QString::fromStdString(_marks[0].props.at("error").get<std::string>());
            QVERIFY(!error.isEmpty());
            QVERIFY(!error.contains(u'\n'));
            // The file's path never leaves in a mark.
            QVERIFY2(!error.contains(_dir.path()), qPrintable(error));
        }
        const Mark& mark = _marks.last();
        QCOMPARE(mark.name, QStringLiteral("media_id"));
        // The whole text is compared, so an extra property or another order would fail as well.
        // The time is 0 because nobody advances the fake clock.
        QCOMPARE(QByteArray::fromStdString(mark.props.dump()), QByteArray(R"({"ms":0,"remote":false})"));
    }

    // The id names the content: the same bytes elsewhere or under another
    // name give the same id, other bytes another one.
    void sameContentSameId() {
        // Both originals have 500000 bytes and differ only by seed, so the size alone cannot tell
        // them apart. The copy changes folder, name and extension at once.
        const QString a = writeRandomFile(_dir.filePath(QStringLiteral("a.mkv")), 500000, 11);
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("copy"))));
        const QString b = _dir.filePath(QStringLiteral("copy/renamed.mp4"));
        QVERIFY(QFile::copy(a, b));
        const QString c = writeRandomFile(_dir.filePath(QStringLiteral("c.mkv")), 500000, 12);

        const auto first = resolve({a, std::nullopt});
        QVERIFY(first);
        // Resolving the same file again must give the same id, as nothing but the bytes may enter
        // it.
        QCOMPARE(resolve({a, std::nullopt}), first);
        QCOMPARE(resolve({b, std::nullopt}), first);
        const auto other = resolve({c, std::nullopt});
        QVERIFY(other);
        QVERIFY(*other != *first);
    }

    // A local source never takes the remote steps; a remote one takes only them.
    void remoteSeam() {
        int calls = 0;
        // Counts its calls and builds the id from the location it was given, so the result shows
        // which source reached it without any network.
        const RemoteMediaIdResolver remote = [&calls](MediaIdSource source) -> QCoro::Task<std::optional<QString>> {
            ++calls;
            co_return QStringLiteral("remote:") + source.location;
        };
        const QString local = writeRandomFile(_dir.filePath(QStringLiteral("local.mp4")), 2000, 3);
        QVERIFY(resolve({local, std::nullopt}, remote));
        QCOMPARE(calls, 0);

        const MediaIdSource web{QStringLiteral("http://127.0.0.1:9/s/1/t/media"), QStringLiteral("https://example.org/v")};
        QCOMPARE(resolve(web, remote), std::optional<QString>(QStringLiteral("remote:http://127.0.0.1:9/s/1/t/media")));
        QCOMPARE(calls, 1);
        // A remote source without a resolver gives no id and, unlike an unreadable local file,
        // leaves no mark at all.
        QVERIFY(!resolve(web));
        QVERIFY(_marks.isEmpty());
    }
};

OV_TEST_MAIN(TestMediaIdResolution)
#include "test_media_id_resolution.moc"
