// The fragmented-MP4 cursor through a counting in-memory range function: box
// layouts written here byte by byte for every way a file can be unusable, the
// part layout of a window copy, read lengths, the per-plan budget and jumps to
// islands; and files that ffmpeg writes, whose window copies decode to the
// same audio as the original, planned while reading a small share of them.

#include "app/extraction/fmp4_cursor.h"
#include "tests/extraction/pcm_reference.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>

using namespace orvelle;

namespace {

// ---- bytes -----------------------------------------------------------------

QByteArray u32(quint64 v) {
    // Only the low 32 bits survive, so a caller that needs more has to use u64.
    QByteArray b(4, '\0');
    qToBigEndian(quint32(v), b.data());
    return b;
}
QByteArray u64(quint64 v) {
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}
// The size field counts its own 8 header bytes, so an empty payload gives a box of size 8. The
// type must have at least four characters, because exactly four are read from it.
QByteArray box(const char* type, const QByteArray& payload) {
    return u32(8 + payload.size()) + QByteArray(type, 4) + payload;
}
// The version goes into the top byte and the flags into the lower 24 bits: version 1 with flags 0
// becomes 0x01000000. The fields of such a box therefore start 12 bytes after its first byte.
QByteArray full(const char* type, int version, quint32 flags, const QByteArray& rest) {
    return box(type, u32((quint32(version) << 24) | (flags & 0xFFFFFF)) + rest);
}

// 24 bytes in all: 8 of header, the major brand, the minor version and two compatible brands. The
// expected offsets further down build on this size.
QByteArray ftyp() { return box("ftyp", QByteArray("isom") + u32(512) + "isomiso6"); }

struct Track {
    Track(quint32 id = 1, const char* handler = "soun", quint32 timescale = 1000,
          std::optional<qint64> editMediaTime = std::nullopt, int edits = 1, bool tkhd = true)
        : id(id), handler(handler), timescale(timescale), editMediaTime(editMediaTime), edits(edits), tkhd(tkhd) {}
    quint32 id;
    const char* handler;
    quint32 timescale;
    // Without a value no edit box is written at all; -1 writes the media time that marks an empty
    // edit.
    std::optional<qint64> editMediaTime;  // `edits` edits of version 0 with this media time
    int edits;
    bool tkhd;
};

// Holds just the boxes that identify a track: id, edits, time scale and handler. There is no
// sample table, so these files can be planned but not decoded.
QByteArray trak(const Track& t) {
    QByteArray parts;
    if (t.tkhd)
        parts += full("tkhd", 0, 7, u32(0) + u32(0) + u32(t.id) + u32(0) + u32(0) + QByteArray(60, '\0'));
    // The edit box goes between the track header and the media box. Each entry is a duration, a
    // media time and a rate of 1.0 in 16.16 form. The cast through qint32 keeps negative times: -1
    // is stored as 0xFFFFFFFF.
    if (t.editMediaTime) {
        QByteArray entries;
        for (int i = 0; i < t.edits; ++i)
            entries += u32(1000) + u32(quint32(qint32(*t.editMediaTime))) + u32(0x00010000);
        parts += box("edts", full("elst", 0, 0, u32(t.edits) + entries));
    }
    const QByteArray mdhd = full("mdhd", 0, 0, u32(0) + u32(0) + u32(t.timescale) + u32(0) + u32(0));
    // The 13 zero bytes are 12 reserved ones and the terminator of an empty name.
    const QByteArray hdlr = full("hdlr", 0, 0, u32(0) + QByteArray(t.handler, 4) + QByteArray(13, '\0'));
    parts += box("mdia", mdhd + hdlr);
    return box("trak", parts);
}

// Writes one trex per track with default sample duration and size of zero, so the usable values
// must come from the fragments. The mvex box comes last, which lets a test append a broken child
// right behind it.
QByteArray moov(const QList<Track>& tracks, bool mvex = true) {
    QByteArray payload = full("mvhd", 0, 0, QByteArray(96, '\0'));
    QByteArray trex;
    for (const Track& t : tracks) {
        payload += trak(t);
        trex += full("trex", 0, 0, u32(t.id) + u32(1) + u32(0) + u32(0) + u32(0));
    }
    if (mvex)
        payload += box("mvex", trex);
    return box("moov", payload);
}

// The defaults describe a fragment with one sample of 1000 bytes that lasts 1000 units, which is
// one second at the default time scale. A test changes only the fields its case is about.
struct Frag {
    quint32 seq = 1;
    // When empty, the tfdt box is left out and the fragment carries no decode time.
    std::optional<quint64> decode = 0;
    bool tfdtV1 = true;
    quint32 count = 1;
    quint32 sampleDuration = 1000;
    quint32 sampleSize = 1000;
    quint32 track = 1;
    quint32 tfhdFlags = 0x020018;  // default-base-is-moof, default duration and size
    // The value lands on the last sample only; the others get an offset of zero.
    quint32 cto = 0;               // per-sample composition offsets when non-zero
    bool perSampleSizes = false;
    // Takes effect only when it exceeds the natural size by 8 bytes or more, because the padding
    // is a free box with a header of its own.
    qint64 moofSize = 0;           // padded to this size when set
    qint64 mdatExtra = 0;          // payload bytes after the audio
    qint64 mdatLead = 0;           // payload bytes before the audio
    bool otherTrackFirst = false;  // a track fragment of track 2 before the audio's
};

// A movie fragment box and its media data box.
QByteArray fragment(const Frag& f) {
    // Called with a provisional offset to measure and then with the real one. This works because
    // the offset field has a fixed width, so its value cannot change the size of the box.
    const auto build = [&](qint32 dataOffset, qint64 pad) {
        QByteArray tfhd = u32(f.track);
        if (f.tfhdFlags & 0x1)
            tfhd += u64(0);
        // The optional fields have to follow in the order of their flag bits. Only 0x1, 0x2, 0x8
        // and 0x10 are written here; setting another flag that announces a field would make the
        // box disagree with its contents.
        if (f.tfhdFlags & 0x2)
            tfhd += u32(1);
        if (f.tfhdFlags & 0x8)
            tfhd += u32(f.sampleDuration);
        if (f.tfhdFlags & 0x10)
            tfhd += u32(f.sampleSize);
        QByteArray traf = full("tfhd", 0, f.tfhdFlags, tfhd);
        // Version 1 stores 64 bits and version 0 stores 32, so a decode time beyond 32 bits needs
        // tfdtV1.
        if (f.decode)
            traf += f.tfdtV1 ? full("tfdt", 1, 0, u64(*f.decode)) : full("tfdt", 0, 0, u32(*f.decode));
        quint32 trunFlags = 0x1;
        QByteArray records;
        // Records exist only when something varies per sample. Otherwise the run holds just a
        // count, and sizes come from the tfhd defaults, which lets a huge sample count fit into a
        // tiny box.
        if (f.cto || f.perSampleSizes) {
            for (quint32 i = 0; i < f.count; ++i) {
                if (f.perSampleSizes)
                    records += u32(f.sampleSize);
                // With count 3 and cto 1 the offsets are 0, 0, 1, so a reader that looks at the
                // first sample alone would miss the shift.
                if (f.cto)
                    records += u32(i == f.count - 1 ? f.cto : 0);
            }
            trunFlags |= (f.perSampleSizes ? 0x200 : 0) | (f.cto ? 0x800 : 0);
        }
        // The data offset sits 12 bytes after the start of the letters "trun": 4 of type, 4 of
        // version and flags, 4 of count. One test patches it at that place.
        traf += full("trun", 0, trunFlags, u32(f.count) + u32(quint32(dataOffset)) + records);
        QByteArray children = full("mfhd", 0, 0, u32(f.seq));
        // The foreign track fragment holds one sample of size zero, so it adds no media bytes but
        // still stands ahead of the audio's track fragment.
        if (f.otherTrackFirst)
            children += box("traf", full("tfhd", 0, 0x020000, u32(2)) +
                                        full("trun", 0, 0x201, u32(1) + u32(quint32(dataOffset)) + u32(0)));
        children += box("traf", traf);
        if (pad >= 8)
            children += box("free", QByteArray(pad - 8, '\0'));
        return box("moof", children);
    };
    // With the defaults the box takes 96 bytes: 8 of header, 16 of mfhd and 72 of traf. Asking for
    // 200 therefore gives a free box of 104.
    const qint64 natural = build(0, 0).size();
    const qint64 pad = f.moofSize > 0 ? f.moofSize - natural : 0;
    const qint64 moofSize = build(0, pad).size();
    // The data offset counts from the start of the movie fragment box, so it spans that box, the
    // 8-byte mdat header and the lead bytes. For a 200-byte box with a lead of 1792 it is 2000.
    const QByteArray moofBytes = build(qint32(moofSize + 8 + f.mdatLead), pad);
    QByteArray payload(f.mdatLead, 'v');
    // The audio filler letter follows the sequence number, so neighbouring fragments differ in
    // content; sequence 1 gives 'b'.
    payload += QByteArray(qint64(f.count) * f.sampleSize, char('a' + f.seq % 26));
    payload += QByteArray(f.mdatExtra, 'v');
    return moofBytes + box("mdat", payload);
}

// A file of 1-second fragments from `first` to `last` seconds (1000 units),
// each `bytes` long in all.
QByteArray steadyFile(int seconds, qint64 bytesPerFragment, int startSecond = 0, quint32 firstSeq = 1) {
    // Sequence numbers and start times are parameters so that the tail of a second file can
    // continue a first one.
    QByteArray out = ftyp() + moov({Track{}});
    for (int i = 0; i < seconds; ++i) {
        Frag f;
        f.seq = firstSeq + i;
        f.decode = quint64(startSecond + i) * 1000;
        f.sampleSize = 100;
        // Measured first, because the filler has to make up the difference. The natural size is
        // 204 bytes (96 + 8 + 100), so a request for 16000 adds 15796. Sizes below 204 cannot be
        // met.
        const qint64 natural = fragment(f).size();
        f.mdatExtra = bytesPerFragment - natural;
        out += fragment(f);
    }
    return out;
}

// ---- the range function ----------------------------------------------------

struct Source {
    // Shared between a test and the range function, so that the test can see what the cursor read.
    // The ranges in requests are half-open, and fetched counts only bytes that were delivered.
    QByteArray data;
    qint64 fetched = 0;
    QList<std::pair<qint64, qint64>> requests;
};

// The shared pointer is taken by value so that the coroutine keeps the source alive until it
// finishes. An empty range is allowed, while a range outside the data throws instead of being cut
// short, which makes a cursor that reads past the end fail its test.
QCoro::Task<QByteArray> serve(std::shared_ptr<Source> source, qint64 start, qint64 end) {
    // Logged before the range check, so a refused request shows up in the list too.
    source->requests.append({start, end});
    if (start < 0 || end > source->data.size() || start > end)
        throw std::runtime_error("read outside the file");
    QByteArray out = source->data.mid(start, end - start);
    source->fetched += out.size();
    co_return out;
}

// Functions made from the same source share its counters, so the totals run on over several plans
// and copies.
Fmp4RangeFunction rangeOf(const std::shared_ptr<Source>& source) {
    return [source](qint64 start, qint64 end) { return serve(source, start, end); };
}

// One cursor with its file and range function. The cursor keeps its state between calls to plan,
// so a test can check what a second window adds to the first.
struct Subject {
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<Fmp4Cursor> cursor;
    Fmp4RangeFunction range;

    // The cursor gets the first headBytes of the file directly, and these do not count as fetched.
    // A file that fits into 8192 bytes can thus be planned without a single request. The data must
    // be in place before the cursor is made, since both its size and its head are taken from
    // there.
    explicit Subject(QByteArray data, qint64 headBytes = 8192) {
        source->data = std::move(data);
        cursor = std::make_shared<Fmp4Cursor>(source->data.size(), source->data.left(headBytes));
        range = rangeOf(source);
    }
    // Runs the coroutine to its end and lets its exceptions through, which the tests for unusable
    // files and for the budget rely on. A jump of 0 means no jump distance.
    Fmp4WindowPlan plan(double s, double e, double jump = 0) {
        return test::waitForOrThrow(cursor->plan(range, s, e, jump));
    }
    // The copy as the planner writes it: the header, then every part, the
    // parts not copied as zero bytes.
    QByteArray copyOf(const Fmp4WindowPlan& p) {
        // Zero bytes stand in for the skipped parts so that each fragment keeps its length. The
        // data offsets inside the movie fragment boxes then still point at the audio, and the
        // result is as long as plan.bytes() says.
        QByteArray out = p.header;
        for (const Fmp4Part& part : p.parts)
            out += part.copy ? test::waitForOrThrow(cursor->copy(range, part.start, part.end))
                             : QByteArray(part.length(), '\0');
        return out;
    }
};

// Gives the exception as a value so that a test can check its reason and offset. Nothing means
// that f finished normally; exceptions of other types pass through and fail the test.
template <typename F>
std::optional<Fmp4Unusable> unusableOf(F&& f) {
    try {
        f();
    } catch (const Fmp4Unusable& e) {
        return e;
    }
    return std::nullopt;
}

// ---- ffmpeg ----------------------------------------------------------------

QByteArray runFfmpeg(const QStringList& args, bool* ok = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args);
    // Waits up to five minutes. The wait also returns false when the program cannot be started, so
    // that counts as a failure like a crash or a non-zero exit code.
    const bool good = p.waitForFinished(300'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = good;
    if (!good)
        qWarning().noquote() << "ffmpeg failed:" << args.join(' ') << p.readAllStandardError();
    // The output is returned after a failure too, so a caller must either pass ok or notice that
    // the result is too short.
    return p.readAllStandardOutput();
}

// A file that cannot be opened reads as empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using Samples = std::vector<qint16>;

Samples decode(const QString& file, double start, double seconds) {
    // With -ss ahead of -i the seek applies to the input, so start is a time in the file. The
    // output is raw mono at 16000 samples per second, two bytes each.
    const QByteArray raw = runFfmpeg({"-ss", QString::number(start), "-i", file, "-t", QString::number(seconds),
                                      "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"});
    Samples out(std::size_t(raw.size() / 2));
    std::memcpy(out.data(), raw.constData(), out.size() * 2);
    return out;
}

using orvelle::test::correlation;

// The best alignment within ±40 ms on a 2-second excerpt, then the whole span at it.
double similarity(const Samples& ours, const Samples& theirs) {
    // Only the length both have in common is compared, so a copy that decodes too short does not
    // lower the result; callers that care check the length themselves.
    const long n = long(std::min(ours.size(), theirs.size()));
    // For 20 seconds n is 320000, so the excerpt has 32000 samples starting at 144000. Limiting it
    // to half of n leaves at least a quarter free on each side, room for the shifts once n reaches
    // 2560.
    const long count = std::min<long>(32000, n / 2);
    const long from = n / 2 - count / 2;
    double best = -2;
    long bestLag = 0;
    // 640 samples are 40 ms at 16 kHz. Steps of two mean 641 trials, which is why the search uses
    // the excerpt and only the final value uses the whole span.
    for (long lag = -640; lag <= 640; lag += 2) {
        const double c = correlation(ours, theirs, from, count, lag);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    return correlation(ours, theirs, 0, n, bestLag);
}

// Top-level boxes as (type, offset, size).
QList<std::tuple<QByteArray, qint64, qint64>> topBoxes(const QByteArray& d) {
    QList<std::tuple<QByteArray, qint64, qint64>> out;
    qint64 p = 0;
    // Stops when fewer than 8 bytes are left, since those cannot hold a box header.
    while (p + 8 <= d.size()) {
        qint64 size = qFromBigEndian<quint32>(d.constData() + p);
        if (size == 1)
            size = qint64(qFromBigEndian<quint64>(d.constData() + p + 8));
        if (size == 0)
            size = d.size() - p;
        // A size below 8 does not even cover the header. A 64-bit size past 63 bits turns negative
        // here; following it would move the position backwards.
        if (size < 8)
            break;
        out.append({d.mid(p + 4, 4), p, size});
        p += size;
    }
    return out;
}

// Returns the first top-level box of that type, or -1 if there is none; boxes nested in others are
// not searched.
qint64 offsetOf(const QByteArray& d, const char* type) {
    for (const auto& [t, offset, size] : topBoxes(d))
        if (t == type)
            return offset;
    return -1;
}

}  // namespace

// Every test builds its own Subject, so no cursor state leaks from one to the next. They share
// only the temporary directory and the flag that tells whether ffmpeg was found, and tests that
// need the program skip themselves without it.
class TestFmp4 : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    bool _haveFfmpeg = false;

    QString media(const QString& name) const { return _media.filePath(name); }

private slots:
    // Qt Test runs this before the tests and runs none of them if it fails, so they can rely on
    // the directory and the flag.
    void initTestCase() {
        QVERIFY(_media.isValid());
        _haveFfmpeg = !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
    }

    void opensAndWalks() {
        const QByteArray header = ftyp() + moov({Track{}});
        QByteArray data = header + box("free", QByteArray(40, '\0'));
        const qint64 firstMoof = data.size();
        for (quint32 i = 0; i < 5; ++i) {
            Frag f;
            f.seq = i + 1;
            f.decode = i * 1000;
            data += fragment(f);
        }
        Subject s(data);
        // The file has 5921 bytes and so lies completely within the 8192 bytes the cursor is given
        // at the start.
        const auto plan = s.plan(0.5, 2);
        QCOMPARE(*s.cursor->header(), header);  // the free box between is not part of it
        QCOMPARE(s.cursor->timescale(), std::optional<qint64>(1000));
        QCOMPARE(s.cursor->mainRun()->fragments.first().start, firstMoof);
        QCOMPARE(plan.route, QStringLiteral("cursor"));
        QVERIFY(!plan.outcome);
        QCOMPARE(plan.header, header);
        // [0, 3]: the fragments at 0, 1 and 2 s (a = 0, end + 1 = 3).
        QCOMPARE(plan.fragments, 3);
        QCOMPARE(s.cursor->mainRun()->fragments.size(), 5);  // the first read held the whole file
        QCOMPARE(s.source->fetched, qint64(0));  // the sniff's bytes held the whole file
        // The cursor's copies decode back to the same bytes.
        const QByteArray copy = s.copyOf(plan);
        QCOMPARE(copy.size(), plan.bytes());
        // Right behind the header comes the first movie fragment: the 48-byte free box between
        // them is gone from the copy.
        QCOMPARE(copy.mid(header.size(), 16), data.mid(firstMoof, 16));
    }

    void partLayout() {
        // A fragment at offset 1000: a 200-byte movie fragment box, an 8-byte
        // media data header, payload [1208, 5000) with the audio at [3000, 3800).
        const QByteArray head = ftyp() + moov({Track{}});
        QByteArray data = head + box("free", QByteArray(1000 - head.size() - 8, '\0'));
        QCOMPARE(data.size(), 1000);
        Frag f;
        f.moofSize = 200;
        // The lead is 1792 and the extra 1200, so with 800 bytes of audio the payload has 3792
        // bytes and the fragment exactly 4000.
        f.mdatLead = 3000 - 1208;
        f.sampleSize = 800;
        f.mdatExtra = 5000 - 3800;
        data += fragment(f);
        QCOMPARE(data.size(), 5000);
        Subject s(data);
        const auto plan = s.plan(0, 1);
        const QList<Fmp4Part> expected{{1000, 1208, true}, {1208, 3000, false}, {3000, 3800, true}, {3800, 5000, false}};
        QCOMPARE(plan.parts, expected);
        // Skipped parts count in bytes() but not in copyBytes(). Copied are 208 bytes of headers
        // and 800 of audio, 1008 together.
        QCOMPARE(plan.bytes() - plan.header.size(), qint64(4000));
        QCOMPARE(plan.copyBytes(), qint64(1008));
        QCOMPARE(plan.fragments, 1);
    }

    void audioBytesUnknown() {
        // The audio's track fragment comes second without default-base-is-moof:
        // its times are known, its bytes are not, so the whole fragment is copied.
        QByteArray data = ftyp() + moov({Track{}, Track{2, "vide", 90000}});
        const qint64 start = data.size();
        Frag f;
        f.otherTrackFirst = true;
        // Keeps the default duration and size but drops 0x020000. The base of the audio's data
        // offset then depends on the track fragment before it.
        f.tfhdFlags = 0x18;
        data += fragment(f);
        Subject s(data);
        const auto plan = s.plan(0, 1);
        QCOMPARE(plan.parts.size(), 1);
        QCOMPARE(plan.parts[0], (Fmp4Part{start, qint64(data.size()), true}));
        const Fmp4Fragment& frag = s.cursor->mainRun()->fragments.first();
        QCOMPARE(frag.audioStart, std::optional<qint64>(0));
        QCOMPARE(frag.audioEnd, std::optional<qint64>(1000));
        QVERIFY(!frag.audioBytes);
    }

    void unusableLayouts_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("offset");  // -1: none

        const QByteArray head = ftyp() + moov({Track{}});
        // Two good fragments at 0 and 1 s. The rows put them around or behind a single defect, so
        // that defect alone decides the reason.
        const QByteArray frags = fragment(Frag{}) + fragment([] { Frag f; f.seq = 2; f.decode = 1000; return f; }());
        QTest::newRow("first box not ftyp") << box("free", QByteArray(8, '\0')) + head + frags << "layout" << qint64(-1);
        QTest::newRow("second ftyp") << ftyp() + head + frags << "layout" << qint64(-1);
        QTest::newRow("second moov") << head + moov({Track{}}) + frags << "layout" << qint64(-1);
        {
            // The mid(8) strips the header of a normal movie box so that its children can be
            // wrapped again together with 5 MiB of padding. The expected offset is the first byte
            // after the big box.
            const QByteArray big = box("moov", moov({Track{}}).mid(8) + box("free", QByteArray(5 * 1024 * 1024, '\0')));
            QTest::newRow("moov of 5 MiB") << ftyp() + big + frags << "layout" << qint64(ftyp().size() + big.size());
        }
        QTest::newRow("no moov before moof") << ftyp() + frags << "layout" << qint64(-1);
        // The expected offset lies 16 bytes past the start of the mdat box, here 24 + 16 = 40. The
        // rows that meet a moof instead expect no offset.
        QTest::newRow("mdat without moov") << ftyp() + box("mdat", QByteArray(100, 'x')) << "layout"
                                           << qint64(ftyp().size() + 16);
        QTest::newRow("moov without mvex, then mdat")
            << ftyp() + moov({Track{}}, false) + box("mdat", QByteArray(100, 'x')) << "progressive"
            << qint64(ftyp().size() + moov({Track{}}, false).size() + 16);
        QTest::newRow("moov without mvex, then moof") << ftyp() + moov({Track{}}, false) + frags << "progressive"
                                                      << qint64(-1);
        QTest::newRow("sidx") << head + box("sidx", QByteArray(24, '\0')) + frags << "sidx" << qint64(-1);
        QTest::newRow("moov in the walk") << head + frags + moov({Track{}}) << "layout" << qint64(-1);
        QTest::newRow("base data offset") << head + fragment([] { Frag f; f.tfhdFlags |= 0x1; return f; }())
                                          << "layout" << qint64(-1);
        QTest::newRow("two audio tracks") << ftyp() + moov({Track{}, Track{2}}) + frags << "tracks" << qint64(-1);
        QTest::newRow("no audio track") << ftyp() + moov({Track{1, "vide"}}) + frags << "tracks" << qint64(-1);
        // The audio track has no edit here; the empty edit of the video track is enough to refuse
        // the file.
        QTest::newRow("video edit starts empty")
            << ftyp() + moov({Track{}, Track{2, "vide", 90000, -1}}) + frags << "start" << qint64(-1);
        // 1001 units at 1000 per second is one unit over the second that the row name speaks of.
        QTest::newRow("edit past a second")
            << ftyp() + moov({Track{1, "soun", 1000, 1001}}) + frags << "start" << qint64(-1);
        // All three edits have media time 0, so it is their number that matters and not a shift.
        QTest::newRow("three edits") << ftyp() + moov({Track{1, "soun", 1000, 0, 3}}) + frags << "start" << qint64(-1);
        QTest::newRow("first audio at 0.6 s")
            << head + fragment([] { Frag f; f.decode = 600; return f; }()) << "start" << qint64(-1);
        QTest::newRow("no decode time") << head + fragment([] { Frag f; f.decode.reset(); return f; }()) << "tfdt"
                                        << qint64(-1);
        QTest::newRow("composition offset")
            << head + fragment([] { Frag f; f.count = 3; f.cto = 1; return f; }()) << "composition" << qint64(-1);
        // The first fragment lasts from 0 to 1000, so one that starts at 500 steps back into it.
        QTest::newRow("order")
            << head + fragment(Frag{}) + fragment([] { Frag f; f.seq = 2; f.decode = 500; return f; }()) << "order"
            << qint64(-1);
        QTest::newRow("audio track without id") << ftyp() + moov({Track{1, "soun", 1000, {}, 1, false}}) + frags
                                                << "boxes" << qint64(-1);
        QTest::newRow("audio track without time scale")
            << ftyp() + moov({Track{1, "soun", 0}}) + frags << "boxes" << qint64(-1);
        {
            // After its movie-extends box, a child that runs past the movie box.
            const QByteArray broken = box("moov", moov({Track{}}).mid(8) + u32(16) + QByteArray("junk"));
            // The trailing child claims 16 bytes while only 8 are left: its size field and the
            // letters "junk".
            QTest::newRow("moov not boxes") << ftyp() + broken + frags << "boxes" << qint64(-1);
        }
        // A sample size of zero keeps the media data empty, so two million samples cost no bytes
        // and only the count stands out.
        QTest::newRow("unparsable moof")
            << head + fragment([] { Frag f; f.count = 2'000'000; f.sampleSize = 0; return f; }()) << "boxes"
            << qint64(-1);
        // The top bit is set, so the value would be negative as a signed 64-bit number.
        QTest::newRow("decode time past 63 bits")
            << head + fragment([] { Frag f; f.decode = 0xFFFFFFFFFFFFFFF0ULL; return f; }()) << "boxes" << qint64(-1);
        QTest::newRow("moof above 4 MiB")
            << head + fragment([] { Frag f; f.moofSize = 4 * 1024 * 1024 + 8; return f; }()) << "boxes"
            << qint64(-1);
        QByteArray many = head + frags;
        many.reserve(many.size() + 200'001 * 8);
        // One more than 200000, each an empty box of 8 bytes. They come after the two good
        // fragments, so the walk has to step through them in search of more audio.
        for (int i = 0; i < 200'001; ++i)
            many += box("free", {});
        QTest::newRow("over 200000 boxes") << many << "boxes" << qint64(-1);
    }
    void unusableLayouts() {
        QFETCH(QByteArray, data);
        QFETCH(QString, reason);
        QFETCH(qint64, offset);
        Subject s(data);
        // The window reaches to 30 s while the audio of these files ends after 3 s at most unless
        // the row says otherwise, so the walk cannot stop before a defect that comes after the
        // good fragments.
        const auto failure = unusableOf([&] { s.plan(0, 30); });
        QVERIFY(failure);
        QCOMPARE(failure->reason(), reason);
        QCOMPARE(failure->toString(), "Fmp4Unusable(" + reason + ")");
        QCOMPARE(failure->offset().value_or(-1), offset);
    }

    void sizesPastSixtyFourBits() {
        // A 64-bit box size beyond 63 bits is a box that does not fit: the
        // walk ends there instead of wrapping.
        const QByteArray head = ftyp() + moov({Track{}});
        const QByteArray huge = u32(1) + QByteArray("free") + u64(0xFFFFFFFFFFFFFFF0ULL);
        Subject s(head + fragment(Frag{}) + huge + QByteArray(64, '\0'));
        const auto plan = s.plan(0, 30);
        // The walk counts as finished and raises no error, and the fragment before the huge box
        // stays usable.
        QVERIFY(s.cursor->mainRun()->done);
        QCOMPARE(plan.fragments, 1);

        // A data offset that points past the media data: the audio bytes are
        // unknown and the whole fragment is copied.
        Frag f;
        f.count = 3;
        f.perSampleSizes = true;
        f.sampleSize = 10;
        QByteArray frag = fragment(f);
        const qint64 trun = frag.indexOf("trun");
        // Overwrites the data offset in the finished fragment: 4 bytes each of type, version with
        // flags, and sample count come before it. The box sizes stay as they were.
        frag.replace(trun + 12, 4, u32(0x7FFFFFFF));
        Subject t(head + frag);
        const auto p = t.plan(0, 30);
        QVERIFY(!t.cursor->mainRun()->fragments.first().audioBytes);
        QCOMPARE(p.parts.size(), 1);
    }

    void endingOnAMovieFragmentEndsTheWalk() {
        // The last movie fragment has no media data box after it: the run is
        // done with a fragment pending, which never covers; the plan still ends.
        const QByteArray head = ftyp() + moov({Track{}});
        QByteArray tail = fragment([] { Frag f; f.seq = 2; f.decode = 1000; return f; }());
        // The size field stands 4 bytes before the type, so cutting there leaves exactly the movie
        // fragment box.
        tail.truncate(tail.indexOf("mdat") - 4);
        Subject s(head + fragment(Frag{}) + tail);
        const auto plan = s.plan(0, 30);
        QVERIFY(s.cursor->mainRun()->done);
        QVERIFY(s.cursor->mainRun()->pending);
        // Only the first fragment is complete, and the pending one must not enter the plan.
        QCOMPARE(plan.fragments, 1);
        QCOMPARE(plan.route, QStringLiteral("cursor"));
    }

    void readLengthFollowsTheRate() {
        // 16000 bytes per second of audio in small fragments: after the first
        // plan, a window 30 s past the walk's audio end reads 30 × 16000 × 1.1 bytes.
        Subject s(steadyFile(200, 16000));
        s.plan(0, 10);
        const double walked = double(*s.cursor->mainRun()->lastAudio()->audioEnd) / 1000;
        // The upper bound matters for the request below: 528000 bytes are 33 s of this file, so
        // from 150 s the read ends at 183 s and is not cut by the end at 200 s.
        QVERIFY(walked > 20 && walked < 150);
        // Drops the requests of the first plan so that the first entry is the read the second plan
        // begins with.
        s.source->requests.clear();
        const qint64 position = s.cursor->mainRun()->position;
        s.plan(walked, walked + 29);  // f = walked + 30
        QVERIFY(!s.source->requests.isEmpty());
        QCOMPARE(s.source->requests.first(), (std::pair<qint64, qint64>{position, position + 528000}));
    }

    void budgetThenTheWalkGoesOn() {
        // 20 MiB of large movie fragment boxes before the window.
        QByteArray data = ftyp() + moov({Track{}});
        for (quint32 i = 0; i < 420; ++i) {
            Frag f;
            f.seq = i + 1;
            f.decode = quint64(i) * 1000;
            f.moofSize = 48 * 1024;
            data += fragment(f);
        }
        Subject s(data);
        // About 19 MiB lie before 400 s, more than the 16 MiB that the checks below take as the
        // limit for one plan.
        QVERIFY_THROWS_EXCEPTION(Fmp4BudgetExceeded, s.plan(400, 410));
        const qint64 reached = s.cursor->mainRun()->position;
        QVERIFY(reached > 16 * 1024 * 1024);
        QVERIFY(s.source->fetched > 16 * 1024 * 1024);
        const qint64 before = s.source->fetched;
        // The same window again on the same cursor: the position reached survived the exception,
        // so this call only has the rest to read.
        const auto plan = s.plan(400, 410);
        QCOMPARE(plan.route, QStringLiteral("cursor"));
        // Allows the rest of the file plus 4 MiB of slack, which a walk from the beginning would
        // exceed.
        QVERIFY(s.source->fetched - before < qint64(data.size()) - reached + 4 * 1024 * 1024);
        QVERIFY(plan.fragments >= 11);
        // The file has about 20 MiB, so the cache must have let go of older bytes along the way.
        QVERIFY(s.cursor->cachedBytes() <= 8 * 1024 * 1024);
    }

    void jumpHitsAndKeepsTheIsland() {
        Subject s(steadyFile(1000, 16000));
        // The walk first learns the rate, then probes near 599 s.
        const auto far = s.plan(600, 630, 30);
        QCOMPARE(far.route, QStringLiteral("jump"));
        QCOMPARE(far.outcome, std::optional<QString>("hit"));
        QCOMPARE(s.cursor->islands().size(), 1);
        const qint64 mainPosition = s.cursor->mainRun()->position;
        // 600 s lie at about 9.6 million bytes, so a main run that stops below 4 MiB has not
        // walked there.
        QVERIFY(mainPosition < 4 * 1024 * 1024);
        QVERIFY(s.source->fetched < 4 * 1024 * 1024);
        // The leading fragment, then 599 … 631 s.
        QCOMPARE(far.fragments, 1 + 32);
        QCOMPARE(far.parts.first().start, s.cursor->mainRun()->fragments.first().start);

        // The next window comes from the same island, without another jump.
        const auto next = s.plan(630, 660, 30);
        QCOMPARE(next.route, QStringLiteral("jump"));
        QCOMPARE(next.outcome, std::optional<QString>("hit"));
        QCOMPARE(s.cursor->islands().size(), 1);
        QCOMPARE(s.cursor->mainRun()->position, mainPosition);

        // Without a jump distance the main run walks.
        Subject walk(steadyFile(1000, 16000));
        const auto walked = walk.plan(600, 630, 0);
        QCOMPARE(walked.route, QStringLiteral("cursor"));
        QVERIFY(!walked.outcome);
        // The window's end plus one second, in units of 1/1000 s, must be covered by the main run
        // itself.
        QVERIFY(*walk.cursor->mainRun()->lastAudio()->audioEnd >= 631'000);
        QVERIFY(walk.cursor->islands().isEmpty());
    }

    void brokenIslandsMiss_data() {
        // Both boxes break an island, yet the main run has to be able to step over them, since the
        // test expects it to reach the window afterwards.
        QTest::addColumn<QByteArray>("gap");
        QTest::newRow("emsg of 70000 bytes") << box("emsg", QByteArray(70000 - 8, '\0'));
        QTest::newRow("mdat without moof") << box("mdat", QByteArray(100, '\0'));
    }
    void brokenIslandsMiss() {
        QFETCH(QByteArray, gap);
        // A box an island may not step over, right after the fragment of 605 s.
        QByteArray data = steadyFile(606, 16000);
        data += gap;
        // The second file continues at 606 s with sequence number 607, and its own ftyp and moov
        // are cut off so that the result has just one movie box. The window needs audio up to 631
        // s, so an island that starts near 599 s has to meet the gap.
        QByteArray rest = steadyFile(400, 16000, 606, 607);
        data += rest.mid(ftyp().size() + moov({Track{}}).size());
        Subject s(data);
        const auto plan = s.plan(600, 630, 30);
        QCOMPARE(plan.route, QStringLiteral("cursor"));
        QCOMPARE(plan.outcome, std::optional<QString>("miss"));
        QVERIFY(s.cursor->islands().isEmpty());
        // After the miss the main run has walked through the gap to the end of the window.
        QVERIFY(*s.cursor->mainRun()->lastAudio()->audioEnd >= 631'000);
    }

    void ffmpegWindowsDecodeLikeTheOriginal() {
        if (!_haveFfmpeg)
            QSKIP("ffmpeg is not installed");
        const QString file = media("aac.mp4");
        bool ok = false;
        // The tone rises steadily, by 8 Hz per second from 150 Hz, so each moment sounds different
        // and a copy with audio from the wrong time would not correlate. Fragments last 2 seconds.
        runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*(150+4*t)*t)*(0.6+0.4*sin(2*PI*0.7*t)):s=44100:d=120",
                   "-c:a", "aac", "-b:a", "96k", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                   "-frag_duration", "2000000", file},
                  &ok);
        QVERIFY(ok);
        Subject s(readAll(file));
        for (const double start : {0.0, 60.0, 90.0}) {
            const double end = start + 30;
            const auto plan = s.plan(start, end);
            QCOMPARE(plan.route, QStringLiteral("cursor"));
            const QString copyPath = media(QStringLiteral("copy-%1.mp4").arg(start));
            QFile out(copyPath);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(s.copyOf(plan));
            out.close();
            QVERIFY(plan.bytes() < s.source->data.size());
            // The excerpt starts one second inside the window and ends one second before its end,
            // away from the cut edges. The window at 90 s is limited by 119, which gives 27 s
            // where the others get 28.
            const double probe = std::min(end, 119.0) - start - 2;
            // Copy and file are read at the same times, so the copy has to keep the times of the
            // file.
            const Samples ours = decode(copyPath, start + 1, probe);
            const Samples theirs = decode(file, start + 1, probe);
            // Needed because similarity compares only the common length: a copy that breaks off
            // early could otherwise still match well.
            QVERIFY2(ours.size() > 16000 * (probe - 1), qPrintable(QString::number(ours.size())));
            const double similar = similarity(ours, theirs);
            QVERIFY2(similar > 0.9, qPrintable(QStringLiteral("window at %1 s: %2").arg(start).arg(similar)));
        }
    }

    void ffmpegVideoFilesAreWalkedByHeaders() {
        if (!_haveFfmpeg)
            QSKIP("ffmpeg is not installed");
        const QString file = media("video.mp4");
        bool ok = false;
        // The video is held at 3 Mbit/s with filler data so that it outweighs the audio by far.
        // Key frames come every 50 frames, 2 s at 25 frames per second, and each starts a
        // fragment.
        runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=150", "-f", "lavfi", "-i",
                   "aevalsrc=0.6*sin(2*PI*(150+4*t)*t):s=44100:d=150", "-c:v", "libx264", "-preset", "ultrafast",
                   "-g", "50", "-b:v", "3M", "-minrate", "3M", "-maxrate", "3M", "-bufsize", "3M", "-x264-params",
                   "nal-hrd=cbr:filler=1", "-c:a", "aac", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                   file},
                  &ok);
        QVERIFY(ok);
        const QByteArray data = readAll(file);
        {
            Subject s(data);
            const auto last = s.plan(120, 150);
            QCOMPARE(last.route, QStringLiteral("cursor"));
            // The window lies at the end, so the walk has passed nearly the whole file; staying
            // under a tenth of it shows that the video payloads were skipped.
            QVERIFY2(s.source->fetched < data.size() / 10,
                     qPrintable(QStringLiteral("%1 of %2").arg(s.source->fetched).arg(data.size())));
            QVERIFY(last.copyBytes() < last.bytes());
            // The audio of the window is in the copy, and the video bytes are not.
            const QString copyPath = media("video-copy.mp4");
            QFile out(copyPath);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(s.copyOf(last));
            out.close();
            // The excerpt from 125 to 145 s lies well inside the window.
            const Samples ours = decode(copyPath, 125, 20);
            const Samples theirs = decode(file, 125, 20);
            QVERIFY(similarity(ours, theirs) > 0.9);
        }
        {
            // The next window continues the walk instead of starting over.
            Subject s(data);
            s.plan(60, 90);
            const qint64 first = s.source->fetched;
            s.plan(90, 120);
            // The first plan had to walk to about 91 s, the second only some 30 s further, so it
            // must cost less.
            QVERIFY(s.source->fetched - first < first);
        }
        {
            Subject s(data);
            // (The island must stop short of the end: the "mfra" box there is
            // not one an island may step over, so a window up to the end
            // breaks it and the main run walks instead.)
            const auto far = s.plan(70, 100, 30);
            QCOMPARE(far.route, QStringLiteral("jump"));
            QCOMPARE(far.outcome, std::optional<QString>("hit"));
            QCOMPARE(s.cursor->islands().size(), 1);
            const qint64 mainPosition = s.cursor->mainRun()->position;
            const auto next = s.plan(100, 130, 30);
            QCOMPARE(next.route, QStringLiteral("jump"));
            QCOMPARE(next.outcome, std::optional<QString>("hit"));
            QCOMPARE(s.cursor->islands().size(), 1);
            // The second window extended the existing island and left the main run where it was.
            QCOMPARE(s.cursor->mainRun()->position, mainPosition);
            QVERIFY(s.source->fetched < data.size() / 4);
        }
    }

    void ffmpegUnusableFiles_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reason");
        // True for the files refused at their media data box, where the failure must also give an
        // offset.
        QTest::addColumn<bool>("offsetAtMdat");
        const QStringList aac{"-c:a", "aac"};
        QTest::newRow("faststart") << (aac + QStringList{"-movflags", "+faststart"}) << "progressive" << true;
        // Without extra flags ffmpeg writes the movie box after the media data, so the walk meets
        // the mdat first.
        QTest::newRow("movie box at the end") << aac << "layout" << true;
        QTest::newRow("dash") << (aac + QStringList{"-movflags", "+dash"}) << "sidx" << false;
        // The same stream mapped twice gives two audio tracks in a file that is properly
        // fragmented otherwise.
        QTest::newRow("two audio tracks")
            << (aac + QStringList{"-map", "0:a", "-map", "0:a", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                  "-frag_duration", "2000000"})
            << "tracks" << false;
    }
    void ffmpegUnusableFiles() {
        if (!_haveFfmpeg)
            QSKIP("ffmpeg is not installed");
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        QFETCH(bool, offsetAtMdat);
        // The row name makes the file name, so each row has its own file; spaces are replaced by
        // hyphens.
        const QString file = media(QStringLiteral("%1.mp4").arg(QTest::currentDataTag()).replace(' ', '-'));
        bool ok = false;
        runFfmpeg(QStringList{"-f", "lavfi", "-i", "sine=f=300:d=8"} + args + QStringList{file}, &ok);
        QVERIFY(ok);
        Subject s(readAll(file));
        const auto failure = unusableOf([&] { s.plan(0, 8); });
        QVERIFY(failure);
        QCOMPARE(failure->reason(), reason);
        // The expected value is the same as in the handwritten layouts, 16 bytes past the start of
        // the mdat box. For the other rows the offset is not checked.
        if (offsetAtMdat)
            QCOMPARE(failure->offset(), std::optional<qint64>(offsetOf(s.source->data, "mdat") + 16));
    }
};

// The test class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included here, after the class.
OV_TEST_MAIN(TestFmp4)
#include "test_fmp4.moc"
