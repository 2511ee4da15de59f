/*
 * Walks a Matroska file's element tree and turns its text tracks into timed cues. A first pass
 * over the segment reads the time scale, duration and track entries and only notes where clusters
 * lie; a second pass decodes their blocks, when tracks and scale are final. Blocks append events
 * to their track in the shared ReadState, and finish() sorts them and works out the ends. One
 * cursor and one buffer serve all steps, so the loops seek to each child's end whatever its
 * handler consumed.
 */
#include "app/captions/tracks/mkv_text_tracks.h"

#include "app/captions/tracks/subtitle_file.h"
#include "app/core/base/value_errors.h"

#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace orvelle {

namespace {

// Ids are written with their length marker bits, as element() leaves them in, so they compare
// directly with what it returns.
constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kCrc32 = 0xBF;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kFlagDefault = 0x88;
constexpr std::uint32_t kName = 0x536E;
constexpr std::uint32_t kLanguage = 0x22B59C;
constexpr std::uint32_t kLanguageIetf = 0x22B59D;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimestamp = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;

// Void and CRC elements tolerated before the segment: the 64th is still skipped, the 65th refuses
// the file.
constexpr int kMaxSkippedTopLevel = 64;
constexpr std::int64_t kMaxClusters = 500'000;
constexpr std::size_t kMaxTextTracks = 8;
// Counted over all clusters together, not per cluster.
constexpr std::int64_t kMaxClusterChildren = 5'000'000;
constexpr std::int64_t kMaxBlockText = 1024 * 1024;
// Payload bytes of all tracks together, while kMaxBlockText bounds one block.
constexpr std::int64_t kMaxTextBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxEvents = 200'000;
constexpr std::int64_t kMaxString = 1024;
constexpr std::int64_t kReadAhead = 65'536;
// 24 hours. A start exactly there is kept; a later one is dropped without failing the read.
constexpr double kLastStartMs = 86'400'000;
constexpr std::int64_t kMaxSafeInteger = (std::int64_t(1) << 53) - 1;

[[noreturn]] void refuse(const char* word) { throw FormatError(QString::fromLatin1(word)); }

QString strictUtf8(QByteArrayView bytes) {
    // Stateless makes a character cut off at the end of `bytes` an error instead of the beginning
    // of a next chunk.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, so the conversion runs on assignment to a QString. With
    // `auto` here, hasError() would be asked before anything was decoded.
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) refuse("invalid_utf8");
    return text;
}

// Whole milliseconds, halves away from zero, held inside 2^53 so that no
// conversion leaves the integer range.
std::int64_t roundedMs(double ms) {
    const double r = std::round(ms);
    // Only NaN differs from itself. It must go before the cast, since clamp lets it through and
    // converting it to an integer is undefined.
    if (!(r == r)) return 0;
    return std::int64_t(std::clamp(r, -double(kMaxSafeInteger), double(kMaxSafeInteger)));
}

struct Element {
    std::uint32_t id = 0;
    std::int64_t start = 0;  // the data start
    std::int64_t end = 0;
    // The size field had all its value bits set. `end` is then the parent's limit, not a length
    // the file states.
    bool undetermined = false;
    std::int64_t size() const { return end - start; }
};

// Reads the source through a 64 KiB read-ahead buffer, so that the many
// small header reads cost one source read per buffer; larger reads go to
// the source directly. Header parsing is synchronous once the bytes are
// buffered.
class Reader {
public:
    explicit Reader(ByteRangeSource& source) : _source(source), _size(source.size()) {}

    std::int64_t size() const { return _size; }
    std::int64_t position() const { return _position; }
    std::int64_t reads = 0;

    // Moves the cursor only and keeps the buffer, so a jump inside the buffered range costs no
    // read. The end of the file is a valid position: the loops stop there.
    void seek(std::int64_t position) {
        if (position < 0 || position > _size) refuse("mkv_bounds");
        _position = position;
    }

    // Whether the next `n` bytes (or the rest of the file, when fewer) are buffered.
    bool buffered(std::int64_t n) const {
        // With 5 bytes left in the file and n = 12, `want` is 5, so true does not promise n bytes;
        // take() and bytes() check the file's end themselves.
        const std::int64_t want = std::min(n, _size - _position);
        return _bufferAt >= 0 && _position >= _bufferAt && _position + want <= _bufferAt + _buffer.size();
    }

    // Refills the buffer from the current position.
    QCoro::Task<> fill() {
        const std::int64_t from = _position;
        const std::int64_t to = _position + std::min(kReadAhead, _size - _position);
        QByteArray data = co_await _source.read(from, to);
        ++reads;
        // The buffer and its offset change only after the read has returned, so a read that throws
        // leaves the old pair matching.
        _buffer = std::move(data);
        _bufferAt = from;
        if (_buffer.size() != to - from) refuse("mkv_short_read");
    }

    // `n` bytes from the position, through the buffer or straight from the source.
    QCoro::Task<QByteArray> bytes(std::int64_t n) {
        // Comparing with the remaining length avoids computing _position + n, which could overflow
        // for a huge n.
        if (n < 0 || n > _size - _position) refuse("mkv_bounds");
        if (n == 0) co_return QByteArray();
        // A direct read leaves the buffer as it was. Exactly 64 KiB still goes through the buffer,
        // as one fill covers it.
        if (n > kReadAhead) {
            const std::int64_t from = _position;
            const std::int64_t to = _position + n;
            QByteArray data = co_await _source.read(from, to);
            ++reads;
            if (data.size() != n) refuse("mkv_short_read");
            _position = to;
            co_return data;
        }
        if (!buffered(n)) co_await fill();
        QByteArray out = _buffer.mid(qsizetype(_position - _bufferAt), qsizetype(n));
        _position += n;
        co_return out;
    }

    // The element header at the position; the caller has made 12 bytes
    // (or the rest of the file) buffered.
    Element element(std::int64_t limit) {
        const std::int64_t firstByte = take();
        if (firstByte == 0) refuse("mkv_vint");
        // The leading zero bits give the length: 0x1A has three, so the id takes 4 bytes; 0xAE has
        // none, so it takes 1. Ids longer than 4 bytes are refused, which keeps them within 32
        // bits.
        const int idLength = std::countl_zero(std::uint8_t(firstByte)) + 1;
        if (idLength > 4) refuse("mkv_vint");
        std::uint32_t id = std::uint32_t(firstByte);
        for (int i = 1; i < idLength; ++i) id = id << 8 | std::uint32_t(take());
        Element e;
        e.id = id;
        const auto [size, undetermined] = sizeVint();
        e.start = _position;
        e.undetermined = undetermined;
        // The size has at most 56 value bits, so it fits the signed type.
        e.end = undetermined ? limit : e.start + std::int64_t(size);
        // A child may not reach past its parent, so nested loops cannot run outside the element
        // they walk.
        if (e.end > limit || e.end < e.start) refuse("mkv_bounds");
        return e;
    }

    // A size-form variable-length integer from the buffer: the marker bit
    // dropped; all value bits set means undetermined.
    std::pair<std::uint64_t, bool> sizeVint() {
        const std::int64_t firstByte = take();
        if (firstByte == 0) refuse("mkv_vint");
        const int length = std::countl_zero(std::uint8_t(firstByte)) + 1;
        // For the bytes 40 02 the length is 2, the mask 0x3F leaves 0, and the next byte makes the
        // value 2. A lone FF gives 0x7F, equal to allOnes, hence undetermined.
        std::uint64_t value = std::uint64_t(firstByte) & (0xFFu >> length);
        std::uint64_t allOnes = 0xFFu >> length;
        for (int i = 1; i < length; ++i) {
            value = value << 8 | std::uint64_t(take());
            allOnes = allOnes << 8 | 0xFF;
        }
        return {value, value == allOnes};
    }

    // Never reads the source itself: callers must buffer enough bytes first, or this refuses in
    // the middle of a header.
    std::int64_t take() {
        if (_position >= _size) refuse("mkv_bounds");
        if (!buffered(1)) refuse("mkv_short_read");
        return std::uint8_t(_buffer[qsizetype(_position++ - _bufferAt)]);
    }

    QCoro::Task<Element> nextElement(std::int64_t limit) {
        // 12 bytes hold the longest header: a 4-byte id and an 8-byte size.
        if (!buffered(12)) co_await fill();
        co_return element(limit);
    }

    // An unsigned integer element. Only its last 8 bytes are read: a value
    // that declares more keeps just those, and a huge declared size costs
    // no memory.
    QCoro::Task<std::uint64_t> uintOf(Element e) {
        // An empty element gives 0. The bytes 01 F4 give 500, as the most significant byte comes
        // first.
        const std::int64_t n = std::min<std::int64_t>(e.size(), 8);
        seek(e.end - n);
        const QByteArray data = co_await bytes(n);
        std::uint64_t value = 0;
        for (char c : data) value = value << 8 | std::uint8_t(c);
        co_return value;
    }

    QCoro::Task<QString> stringOf(Element e) {
        // Checked before reading, so a huge declared length allocates nothing.
        if (e.size() > kMaxString) refuse("mkv_budget");
        seek(e.start);
        const std::int64_t n = e.size();
        const QByteArray data = co_await bytes(n);
        co_return strictUtf8(data);
    }

private:
    ByteRangeSource& _source;
    std::int64_t _size;
    std::int64_t _position = 0;
    QByteArray _buffer;
    std::int64_t _bufferAt = -1;
};

enum class Format { Srt, Ass, Ssa, WebVtt, WebVttBlock };

// Matches are case-sensitive. A codec without a format here leaves its track out of the result in
// readTracks, and its blocks are then skipped.
std::optional<Format> formatOf(const QString& codec) {
    if (codec == QLatin1String("S_TEXT/UTF8")) return Format::Srt;
    if (codec == QLatin1String("S_TEXT/ASS")) return Format::Ass;
    if (codec == QLatin1String("S_TEXT/SSA")) return Format::Ssa;
    // WebM's form puts the cue's id and settings lines ahead of its text.
    if (codec.startsWith(QLatin1String("D_WEBVTT/"))) return Format::WebVttBlock;
    if (codec.startsWith(QLatin1String("S_TEXT/WEBVTT"))) return Format::WebVtt;
    return std::nullopt;
}

// One decoded block: its start on the file's timeline, its text before cleanCueText, and a
// duration only when the block's group gave one.
struct Event {
    std::int64_t startMs = 0;
    QString text;
    std::optional<std::int64_t> durationMs;
};

// A text track as declared, with its events in file order until finish() sorts them.
struct Track {
    std::uint64_t number = 0;
    Format format = Format::Srt;
    std::optional<QString> language;
    std::optional<QString> name;
    bool isDefault = false;
    std::vector<Event> events;
};

// Strips what the format puts around the cue text. An empty result makes takeFrame drop the block.
QString frameText(Format format, const QString& payload) {
    if (format == Format::Srt || format == Format::WebVtt) return payload;
    if (format == Format::WebVttBlock) {
        // The id and settings lines may be empty, but both line ends must be there: "\n\nHi" gives
        // "Hi", while "Hi" alone gives nothing.
        const qsizetype idEnd = payload.indexOf(QLatin1Char('\n'));
        const qsizetype settingsEnd = idEnd < 0 ? -1 : payload.indexOf(QLatin1Char('\n'), idEnd + 1);
        return settingsEnd < 0 ? QString() : payload.mid(settingsEnd + 1);
    }
    QString line = trimSubtitleText(payload);
    if (line.startsWith(QLatin1String("Dialogue:"))) line = trimSubtitleText(line.mid(9));
    const QStringList fields = line.split(QLatin1Char(','));
    // Digits followed by two groups of a colon and two digits; whatever follows is ignored, so
    // "0:00:01.50" passes and a plain layer number such as "0" does not.
    const auto isClock = [](const QString& f) {
        qsizetype i = 0;
        while (i < f.size() && f[i] >= QLatin1Char('0') && f[i] <= QLatin1Char('9')) ++i;
        if (i == 0) return false;
        for (int group = 0; group < 2; ++group) {
            if (i + 3 > f.size() || f[i] != QLatin1Char(':')) return false;
            for (qsizetype k = i + 1; k < i + 3; ++k)
                if (f[k] < QLatin1Char('0') || f[k] > QLatin1Char('9')) return false;
            i += 3;
        }
        return true;
    };
    // A Matroska block has 8 fields before the text, a full dialogue line with start and end times
    // has 9. In "0,0,Default,,0,0,0,,Hi, you" field 1 is no clock, so the text begins at field 8.
    const qsizetype from = fields.size() >= 2 && isClock(fields[1]) ? 9 : 8;
    if (fields.size() <= from) return {};
    // Joining restores the commas that belong to the text: "Hi" and " you" become "Hi, you" again.
    return fields.mid(from).join(QLatin1Char(','));
}

struct ReadState {
    Reader reader;
    std::vector<Track> tracks;
    // Nanoseconds per tick; the initial value makes one tick a millisecond and holds unless the
    // Info element gives another.
    double timeScale = 1'000'000;
    std::int64_t clusterChildren = 0;
    std::int64_t textBytes = 0;

    // Null means a block of a track that is not read as text. The pointer is good only until
    // `tracks` grows, which no longer happens once clusters are being read.
    Track* track(std::uint64_t number) {
        for (Track& t : tracks)
            if (t.number == number) return &t;
        return nullptr;
    }
};

QCoro::Task<> readTracks(ReadState& state, Element tracksElement) {
    Reader& r = state.reader;
    while (r.position() < tracksElement.end) {
        const std::int64_t limit = tracksElement.end;
        const Element entry = co_await r.nextElement(limit);
        if (entry.id == kTrackEntry) {
            std::uint64_t number = 0;
            std::uint64_t type = 0;
            std::optional<Format> format;
            // An absent FlagDefault means default: that is the element's own
            // default, and muxers leave it out of default tracks.
            bool isDefault = true;
            std::optional<QString> name;
            std::optional<QString> language;
            while (r.position() < entry.end) {
                const std::int64_t entryEnd = entry.end;
                const Element field = co_await r.nextElement(entryEnd);
                switch (field.id) {
                case kTrackNumber: number = co_await r.uintOf(field); break;
                case kTrackType: type = co_await r.uintOf(field); break;
                case kCodecId: {
                    const QString codec = co_await r.stringOf(field);
                    format = formatOf(codec);
                    break;
                }
                case kFlagDefault: isDefault = (co_await r.uintOf(field)) != 0; break;
                case kName: name = co_await r.stringOf(field); break;
                case kLanguage:
                case kLanguageIetf: {
                    QString tag = co_await r.stringOf(field);
                    // The first language element in file order wins, whichever of the two kinds it
                    // is. The later one is still read, so invalid UTF-8 in it fails the file.
                    if (!language) language = std::move(tag);
                    break;
                }
                default: break;
                }
                // Skips fields without a case and lands on the next header in any event.
                r.seek(field.end);
            }
            // Type 17 is Matroska's subtitle type. A number still at 0 means the entry gave none,
            // so no block could be matched to it.
            if (type == 17 && number > 0 && format) {
                Track track{number, *format, language, name, isDefault, {}};
                // A repeated track number replaces the earlier entry instead of adding a twin. No
                // events are lost, as clusters are read later.
                if (Track* same = state.track(number))
                    *same = std::move(track);
                else
                    state.tracks.push_back(std::move(track));
                if (state.tracks.size() > kMaxTextTracks) refuse("mkv_budget");
            }
        }
        r.seek(entry.end);
    }
}

// Decodes one block: track number, signed 16-bit time relative to the cluster, flags, then the
// payload. `duration` is in ticks, like `clusterTime`.
QCoro::Task<> takeFrame(ReadState& state, Element block, double clusterTime, std::optional<std::uint64_t> duration) {
    Reader& r = state.reader;
    r.seek(block.start);
    // The block's header takes at most 8 + 2 + 1 = 11 bytes, so the synchronous reads below stay
    // inside the buffer.
    if (!r.buffered(12)) co_await r.fill();
    const std::uint64_t number = r.sizeVint().first;
    const std::int64_t high = r.take();
    const std::int64_t low = r.take();
    // The cast through 16 bits restores the sign: FF F6 is -10, so with a cluster time of 1000 the
    // block starts at tick 990.
    const double relative = double(std::int16_t(std::uint16_t(high << 8 | low)));
    const std::int64_t flags = r.take();
    const std::int64_t length = block.end - r.position();

    Track* track = state.track(number);
    // Leaves before the lacing and budget checks, so that laced audio or large video blocks
    // neither fail the read nor use up the text budget.
    if (!track) co_return;
    // Bits 1 and 2 of the flags are the lacing mode; anything but 0 packs several frames into one
    // block.
    if ((flags >> 1 & 3) != 0) refuse("mkv_text_lacing_unsupported");
    // The header reads are not bounded by the block's end, so a block shorter than its own header
    // shows up here as a negative length.
    if (length < 0) refuse("mkv_index_invalid");
    if (length == 0) co_return;
    // The budget is checked and charged before the payload is read, so an oversized block is never
    // loaded.
    if (length > kMaxBlockText || length > kMaxTextBytes - state.textBytes) refuse("mkv_budget");
    state.textBytes += length;
    const QByteArray payload = co_await r.bytes(length);
    const QString text = frameText(track->format, strictUtf8(payload));

    // In double: a cluster time may be any 64-bit value, and the product
    // must not overflow before the range check drops it.
    const double startMs = std::round((clusterTime + relative) * state.timeScale / 1'000'000);
    // Frames out of range or blank are dropped and the read goes on, though their bytes stay
    // charged to the budget.
    if (!(startMs >= 0 && startMs <= kLastStartMs) || trimSubtitleText(text).isEmpty()) co_return;
    std::optional<std::int64_t> durationMs;
    if (duration) durationMs = roundedMs(double(*duration) * state.timeScale / 1'000'000);
    track->events.push_back({std::int64_t(startMs), text, durationMs});
    // This limit is per track, unlike the byte budget.
    if (track->events.size() > kMaxEvents) refuse("mkv_budget");
}

QCoro::Task<> readCluster(ReadState& state, Element cluster) {
    Reader& r = state.reader;
    r.seek(cluster.start);
    // Applies to the blocks that follow it: a block ahead of the cluster's Timestamp counts from
    // 0.
    double clusterTime = 0;
    while (r.position() < cluster.end) {
        const std::int64_t limit = cluster.end;
        const Element child = co_await r.nextElement(limit);
        if (++state.clusterChildren > kMaxClusterChildren) refuse("mkv_budget");
        if (child.id == kTimestamp) {
            clusterTime = double(co_await r.uintOf(child));
        } else if (child.id == kSimpleBlock) {
            // A simple block carries no duration, so finish() derives its end from the events
            // after it.
            const std::optional<std::uint64_t> none;
            co_await takeFrame(state, child, clusterTime, none);
        } else if (child.id == kBlockGroup) {
            // The duration may stand before or after the block, so the group is walked to its end
            // before the frame is taken. If a group holds several blocks, the last one is used.
            std::optional<std::uint64_t> duration;
            std::optional<Element> lastBlock;
            while (r.position() < child.end) {
                const std::int64_t groupEnd = child.end;
                const Element part = co_await r.nextElement(groupEnd);
                if (part.id == kBlockDuration)
                    duration = co_await r.uintOf(part);
                else if (part.id == kBlock)
                    lastBlock = part;
                r.seek(part.end);
            }
            if (lastBlock) {
                const Element block = *lastBlock;
                co_await takeFrame(state, block, clusterTime, duration);
            }
        }
        // Needed after a group above all: taking its frame moved the cursor back to the block
        // inside it.
        r.seek(child.end);
    }
}

std::vector<EmbeddedTextTrack> finish(std::vector<Track>& tracks, std::optional<std::int64_t> fileDurationMs) {
    std::vector<EmbeddedTextTrack> out;
    for (Track& track : tracks) {
        std::vector<Event>& events = track.events;
        // Stable, so events with equal starts keep their file order.
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.startMs < b.startMs; });
        // The next later start of each event, in one backward pass: twins
        // with equal starts share it.
        std::vector<std::optional<std::int64_t>> nextLater(events.size());
        std::optional<std::int64_t> next;
        for (std::size_t i = events.size(); i-- > 0;) {
            // For starts 1000, 1000 and 3000 the last gets none, the middle one gets 3000, and the
            // first keeps that 3000 because its neighbour is not later.
            if (i + 1 < events.size() && events[i + 1].startMs > events[i].startMs) next = events[i + 1].startMs;
            nextLater[i] = next;
        }
        EmbeddedTextTrack result{std::int64_t(track.number), track.language, track.name, track.isDefault, {}};
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::int64_t a = events[i].startMs;
            // A stated duration comes first, then the next later start but at most 10 s on. A last
            // event ends with the file, at most 4 s on: from 58,000 in a file of 60,000 ms it ends
            // at 60,000, in one of 120,000 at 62,000. An unknown file length gives the full 4 s.
            std::int64_t end = 0;
            if (events[i].durationMs)
                end = a + *events[i].durationMs;
            else if (nextLater[i])
                end = std::min(*nextLater[i], a + 10'000);
            else if (fileDurationMs)
                end = std::clamp(*fileDurationMs, a, a + 4'000);
            else
                end = a + 4'000;
            QString text = cleanCueText(events[i].text);
            // Dropped only after the next starts were taken, so an event that cleaning empties
            // still ends the one before it.
            if (text.isEmpty()) continue;
            // Every cue lasts at least 200 ms, which also covers a zero duration and a file length
            // before the start. The lengthened cue may overlap the next.
            result.cues.push_back({a, std::max(end, a + 200), std::move(text)});
        }
        if (!result.cues.empty()) out.push_back(std::move(result));
    }
    return out;
}

}  // namespace

// `source` is held by reference across suspensions, so it must live until the task has finished.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMkvTextTracks(ByteRangeSource& source,
                                                              std::optional<std::int64_t> maxClusters) {
    ReadState state{Reader(source), {}, 1'000'000, 0, 0};
    Reader& r = state.reader;
    const std::int64_t fileSize = r.size();

    const Element header = co_await r.nextElement(fileSize);
    if (header.id != kEbmlHeader) refuse("mkv_metadata_invalid");
    r.seek(header.end);

    std::optional<Element> segment;
    // Ends only with a segment or a refusal, and only the first segment is read. One of
    // undetermined size extends to the end of the file.
    for (int skipped = 0; !segment;) {
        if (r.position() >= fileSize) refuse("mkv_metadata_invalid");
        const Element top = co_await r.nextElement(fileSize);
        if (top.id == kSegment) {
            segment = top;
        } else if ((top.id == kVoid || top.id == kCrc32) && ++skipped <= kMaxSkippedTopLevel) {
            r.seek(top.end);
        } else {
            refuse("mkv_metadata_invalid");
        }
    }

    std::optional<double> duration;
    bool tracksSeen = false;
    std::vector<Element> clusters;
    while (r.position() < segment->end) {
        const std::int64_t segmentEnd = segment->end;
        const Element child = co_await r.nextElement(segmentEnd);
        if (child.id == kInfo) {
            while (r.position() < child.end) {
                const std::int64_t infoEnd = child.end;
                const Element field = co_await r.nextElement(infoEnd);
                if (field.id == kTimecodeScale) {
                    state.timeScale = double(co_await r.uintOf(field));
                } else if (field.id == kDuration) {
                    // The duration is a 4- or 8-byte float. A longer field uses its first 8 bytes;
                    // any other short size is refused.
                    const std::int64_t n = field.size() == 4 ? 4 : 8;
                    if (n > field.size()) refuse("mkv_bounds");
                    const QByteArray raw = co_await r.bytes(n);
                    std::uint64_t bits = 0;
                    for (char c : raw) bits = bits << 8 | std::uint8_t(c);
                    double value = 0;
                    if (n == 4) {
                        float f = 0;
                        // Building the integer from the most significant byte down and copying its
                        // bits works on any host byte order: 3F 80 00 00 becomes 1.0.
                        const std::uint32_t narrow = std::uint32_t(bits);
                        std::memcpy(&f, &narrow, 4);
                        value = f;
                    } else {
                        std::memcpy(&value, &bits, 8);
                    }
                    // Kept in ticks, since the time scale may come later. Zero, negative and
                    // non-finite values count as no duration.
                    if (std::isfinite(value) && value > 0) duration = value;
                }
                r.seek(field.end);
            }
        } else if (child.id == kTracks) {
            co_await readTracks(state, child);
            tracksSeen = true;
        } else if (child.id == kCluster) {
            // When the track list came first and holds no text track, the read stops at the first
            // cluster instead of walking the whole file. If no list has been seen yet, the walk
            // goes on, since it may follow the clusters.
            if (tracksSeen && state.tracks.empty()) co_return {};
            // Its end would be the segment's end, and the elements behind it would be taken for
            // its children.
            if (child.undetermined) refuse("mkv_unknown_size");
            clusters.push_back(child);
            const std::int64_t noted = std::int64_t(clusters.size());
            // The caller's limit and the fixed one both apply, so whichever is lower decides.
            if ((maxClusters && noted > *maxClusters) || noted > kMaxClusters) refuse("mkv_budget");
        }
        // Jumps over cluster bodies, so this pass reads little more than their headers.
        r.seek(child.end);
    }
    if (state.tracks.empty()) co_return {};

    // Clusters are read in file order; finish() sorts by start, so their times need not rise.
    for (const Element& cluster : clusters) {
        const Element body = cluster;
        co_await readCluster(state, body);
    }

    std::optional<std::int64_t> durationMs;
    // Scaled only now, with the final time scale: 60,000 ticks at 1,000,000 ns each give 60,000
    // ms.
    if (duration) durationMs = roundedMs(*duration * state.timeScale / 1'000'000);
    co_return finish(state.tracks, durationMs);
}

}  // namespace orvelle
