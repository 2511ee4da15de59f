/*
 * Builds MP4 and Matroska files as byte strings from nested calls and serves them to a reader.
 * be() writes the big-endian numbers of both formats. box() and el() put a header in front of
 * finished content and take the size from it, so a file is assembled from the inside out. mp4()
 * lays out a whole file from Mp4Track values, and mkv() wraps what tracksEl() and cluster()
 * return. The builders share no state and do not check their input, so a test can pass wrong
 * values to get a broken file.
 */
#pragma once
// Small MP4 and Matroska writers for the embedded text track tests and the
// fuzz seeds, and a byte source over memory that counts its reads.

#include "ov_protocol/byte_range_source.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <optional>

namespace orvelle::fixture {

// A file in memory. `claimedSize` larger than the bytes makes every read
// near the end come back short, or, with `zeroFill`, padded with zero
// bytes up to that size (a large sparse file).
class MemorySource : public ByteRangeSource {
public:
    explicit MemorySource(QByteArray bytes, qint64 claimedSize = -1, bool zeroFill = false)
        : _bytes(std::move(bytes)), _size(claimedSize < 0 ? _bytes.size() : claimedSize), _zeroFill(zeroFill) {}
    qint64 size() const override { return _size; }
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override {
        ++reads;
        // Counts the bytes asked for, not the bytes returned, and does so before the range is
        // checked. A refused or short read therefore still shows up in both counters.
        bytesRead += end - start;
        if (start < 0 || end < start) co_return QByteArray();
        // The range is half-open. The test on `start` keeps the length from going negative, which
        // mid() would take as "up to the end".
        QByteArray out = start > _bytes.size() ? QByteArray() : _bytes.mid(start, std::min<qint64>(end, _bytes.size()) - start);
        // With 10 real bytes and a claimed size of 100, reading 5 to 20 gives 5 real bytes and 10
        // zeros.
        if (_zeroFill) out.append(std::min<qint64>(end, _size) - start - out.size(), '\0');
        co_return out;
    }
    QCoro::Task<> close() override { co_return; }

    int reads = 0;
    qint64 bytesRead = 0;

private:
    // Must be declared before _size, whose initializer reads _bytes.size() after the argument has
    // been moved in here.
    QByteArray _bytes;
    qint64 _size;
    bool _zeroFill;
};

// Writes the low `bytes` bytes, highest first, and drops whatever lies above them: be(0x0102, 2)
// gives 01 02. A negative number cast to unsigned comes out in two's complement at any width.
inline QByteArray be(std::uint64_t value, int bytes) {
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i) out += char(value >> (8 * i) & 0xFF);
    return out;
}

// An SRT file of (start ms, end ms, text) cues.
inline QByteArray srtOf(const QList<std::tuple<int, int, const char*>>& cues) {
    QByteArray out;
    int i = 0;
    for (const auto& [start, end, text] : cues) {
        // 3661004 ms becomes 01:01:01,004.
        auto stamp = [](int ms) {
            return QStringLiteral("%1:%2:%3,%4")
                .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
                .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
                .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
                .arg(ms % 1000, 3, 10, QLatin1Char('0'))
                .toLatin1();
        };
        out += QByteArray::number(++i) + "\n" + stamp(start) + " --> " + stamp(end) + "\n" + text + "\n\n";
    }
    return out;
}

// --- MP4 ---

inline QByteArray box(const char* type, const QByteArray& content) {
    // The size field counts its own 8 header bytes, so box("ftyp", "isom") says 12. `type` must
    // have four characters, as exactly four are copied.
    return be(std::uint64_t(content.size()) + 8, 4) + QByteArray(type, 4) + content;
}
inline QByteArray fullBox(const char* type, int version, const QByteArray& content) {
    return box(type, be(std::uint64_t(version), 1) + be(0, 3) + content);
}

// `durations` needs at least as many entries as `samples`, because mp4() indexes it by sample
// number.
struct Mp4Track {
    QByteArray entryType = "tx3g";
    QList<QByteArray> samples;
    QList<std::uint32_t> durations;  // one per sample
    std::uint32_t timeScale = 1000;
    // Three letters of five bits each, counted from a = 1: e = 5, n = 14 and g = 7 give 0x1400 +
    // 0x1C0 + 7.
    std::uint16_t language = 0x15C7;  // "eng"
    QByteArray edts;                  // whole edts box, or empty
    bool co64 = false;
    QByteArray stsc;  // whole stsc box, or empty for one sample per chunk
};

inline QByteArray elst(int version, const QList<std::tuple<std::int64_t, std::int64_t, int>>& entries) {
    // Durations are in the movie's time scale and media times in the track's own. A media time of
    // -1 marks an empty edit, which delays the track.
    QByteArray body = be(std::uint64_t(entries.size()), 4);
    for (const auto& [duration, mediaTime, rate] : entries)
        body += be(std::uint64_t(duration), version ? 8 : 4) + be(std::uint64_t(mediaTime), version ? 8 : 4) +
                be(std::uint64_t(rate), 2) + be(0, 2);
    return box("edts", fullBox("elst", version, body));
}

// ftyp, the mdat (its samples one after the other), then the movie box.
// `beforeMovie` goes between the mdat and the movie box.
inline QByteArray mp4(const QList<Mp4Track>& tracks, bool withMvhd = true, const QByteArray& beforeMovie = {}) {
    const QByteArray ftyp = box("ftyp", "isom" + be(0, 4) + "isom");
    QByteArray media;
    QList<QList<std::int64_t>> offsets;
    for (const Mp4Track& t : tracks) {
        offsets.append(QList<std::int64_t>());
        for (const QByteArray& s : t.samples) {
            // Chunk offsets count from the start of the file: ftyp, the 8-byte mdat header, then
            // the media so far. ftyp is 20 bytes, so the first sample is at 28. `beforeMovie`
            // comes after the mdat and does not shift them.
            offsets.back().append(ftyp.size() + 8 + media.size());
            media += s;
        }
    }
    QByteArray moov;
    // The movie time scale is 1000, so edit durations are in milliseconds. Without this box they
    // have no unit.
    if (withMvhd) moov += fullBox("mvhd", 0, be(0, 8) + be(1000, 4) + be(0, 4) + QByteArray(80, '\0'));
    for (qsizetype k = 0; k < tracks.size(); ++k) {
        const Mp4Track& t = tracks[k];
        const qsizetype n = t.samples.size();
        QByteArray stts = be(std::uint64_t(n), 4);
        for (qsizetype i = 0; i < n; ++i) stts += be(1, 4) + be(t.durations[i], 4);
        QByteArray stsz = be(0, 4) + be(std::uint64_t(n), 4);
        for (const QByteArray& s : t.samples) stsz += be(std::uint64_t(s.size()), 4);
        QByteArray chunks = be(std::uint64_t(n), 4);
        for (std::int64_t o : offsets[k]) chunks += be(std::uint64_t(o), t.co64 ? 8 : 4);
        // The default is one rule from chunk 1 on with one sample per chunk, which matches the one
        // offset per sample written above. A custom box regroups the samples, but the offsets stay
        // as they are.
        const QByteArray stsc = t.stsc.isEmpty() ? fullBox("stsc", 0, be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4)) : t.stsc;
        const QByteArray entry = box(t.entryType.constData(), QByteArray(8, '\0'));
        const QByteArray stbl = box("stbl", fullBox("stsd", 0, be(1, 4) + entry) + fullBox("stts", 0, stts) + stsc +
                                                fullBox("stsz", 0, stsz) +
                                                fullBox(t.co64 ? "co64" : "stco", 0, chunks));
        const QByteArray mdhd = fullBox("mdhd", 0, be(0, 8) + be(t.timeScale, 4) + be(0, 4) + be(t.language, 2) + be(0, 2));
        const QByteArray mdia = box("mdia", mdhd + box("hdlr", be(0, 8) + "text" + QByteArray(13, '\0')) + box("minf", stbl));
        // The track header is all zeros, including the track id, so the ids a reader reports for
        // these files cannot come from it.
        moov += box("trak", box("tkhd", QByteArray(84, '\0')) + t.edts + mdia);
    }
    return ftyp + box("mdat", media) + beforeMovie + box("moov", moov);
}

inline QByteArray tx3g(const QByteArray& text) { return be(std::uint64_t(text.size()), 2) + text; }
inline QByteArray vttCue(const QByteArray& text) { return box("vttc", box("payl", text)); }

// --- Matroska ---

inline QByteArray id(std::uint32_t value) {
    // An element id already contains its length marker, so it is written as it is in the fewest
    // bytes: 0xD7 takes one and 0x1654AE6B takes four.
    const int n = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
    return be(value, n);
}
// Sizes in the 8-byte form; `unknown` writes the undetermined size.
inline QByteArray el(std::uint32_t elementId, const QByteArray& data, bool unknown = false) {
    // The leading 01 marks an 8-byte size with 56 value bits, and all of those bits set means
    // unknown. The fixed width makes a header the id's length plus 8.
    return id(elementId) + (unknown ? QByteArray::fromHex("01FFFFFFFFFFFFFF") : be(0x0100000000000000ull | std::uint64_t(data.size()), 8)) + data;
}
inline QByteArray uintEl(std::uint32_t elementId, std::uint64_t value) {
    // Zero still takes one byte, and 1,000,000 takes three. The bound of 8 also keeps the shift
    // below 64 bits.
    int n = 1;
    while (n < 8 && value >> (8 * n)) ++n;
    return el(elementId, be(value, n));
}
inline QByteArray floatEl(std::uint32_t elementId, double value) {
    std::uint64_t bits = 0;
    // Copies the bit pattern into an integer so that be() writes it in big-endian order on any
    // host.
    std::memcpy(&bits, &value, 8);
    return el(elementId, be(bits, 8));
}
inline QByteArray float32El(std::uint32_t elementId, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return el(elementId, be(bits, 4));
}

struct MkvTrack {
    std::uint64_t number = 1;
    std::uint64_t type = 17;
    QByteArray codec = "S_TEXT/UTF8";
    // When unset, no element is written, which is different from writing 0: the reader has to
    // apply the format's default.
    std::optional<std::uint64_t> flagDefault;
    QByteArray name;
    QByteArray language;
    QByteArray languageIetf;
    bool ietfFirst = false;
};

inline MkvTrack textTrack(std::uint64_t number, std::uint64_t type = 17, const QByteArray& codec = "S_TEXT/UTF8") {
    MkvTrack t;
    t.number = number;
    t.type = type;
    t.codec = codec;
    return t;
}

inline QByteArray trackEntry(const MkvTrack& t) {
    QByteArray e = uintEl(0xD7, t.number) + uintEl(0x83, t.type) + el(0x86, t.codec);
    if (t.flagDefault) e += uintEl(0x88, *t.flagDefault);
    if (!t.name.isEmpty()) e += el(0x536E, t.name);
    const QByteArray lang = t.language.isEmpty() ? QByteArray() : el(0x22B59C, t.language);
    const QByteArray ietf = t.languageIetf.isEmpty() ? QByteArray() : el(0x22B59D, t.languageIetf);
    e += t.ietfFirst ? ietf + lang : lang + ietf;
    return el(0xAE, e);
}
inline QByteArray tracksEl(const QList<MkvTrack>& tracks) {
    QByteArray body;
    for (const MkvTrack& t : tracks) body += trackEntry(t);
    return el(0x1654AE6B, body);
}
inline QByteArray blockBody(std::uint64_t track, std::int16_t relative, int flags, const QByteArray& payload) {
    // The track number is a one-byte variable-length integer, so it must be below 128. The
    // relative time is signed: -2000 is written as F8 30.
    return char(0x80 | track) + be(std::uint16_t(relative), 2) + char(flags) + payload;
}
inline QByteArray simpleBlock(std::uint64_t track, std::int16_t relative, const QByteArray& payload, int flags = 0x80) {
    return el(0xA3, blockBody(track, relative, flags, payload));
}
inline QByteArray blockGroup(std::uint64_t track, std::int16_t relative, const QByteArray& payload,
                             std::optional<std::uint64_t> duration) {
    return el(0xA0, el(0xA1, blockBody(track, relative, 0, payload)) + (duration ? uintEl(0x9B, *duration) : QByteArray()));
}
inline QByteArray cluster(std::uint64_t time, const QByteArray& children, bool unknown = false) {
    return el(0x1F43B675, uintEl(0xE7, time) + children, unknown);
}
inline QByteArray info(const QByteArray& fields) { return el(0x1549A966, fields); }
inline QByteArray ebmlHeader() { return el(0x1A45DFA3, el(0x4282, "matroska")); }
inline QByteArray mkv(const QByteArray& segmentChildren, const QByteArray& beforeSegment = {}) {
    return ebmlHeader() + beforeSegment + el(0x18538067, segmentChildren);
}

}  // namespace orvelle::fixture
