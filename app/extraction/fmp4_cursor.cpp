/*
 * Finds the byte ranges of a fragmented MP4 file that hold the audio of a time window, reading
 * little more than box headers through an asynchronous range function. plan() opens the file once,
 * then either walks the main chain of fragments from the first moof or jumps ahead by an estimated
 * byte rate and follows a strict run, an island, from there. _step() pairs a moof with its mdat to
 * form a fragment, and _windowPlan() turns the chosen fragments into parts. Chain, islands and
 * recently read bytes stay in the cursor, so a later plan resumes from them. An unsupported layout
 * throws Fmp4Unusable, while _IslandBroken costs just the island.
 */
#include "app/extraction/fmp4_cursor.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvelle {

using namespace fmp4_detail;

namespace {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

// Compares by subtraction, because at + count could overflow with values taken from the file. In
// 10 bytes, position 4 has room for 6 but not for 7.
bool holds(const QByteArray& bytes, qint64 at, qint64 count) {
    return at >= 0 && count >= 0 && at <= bytes.size() && count <= bytes.size() - at;
}

// Does no bounds check; callers establish with holds() or a box's limits that four bytes are
// there. Going through uchar keeps bytes above 127 from being sign-extended.
quint32 be32(const QByteArray& b, qint64 at) {
    const auto* p = reinterpret_cast<const uchar*>(b.constData() + at);
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

quint64 be64(const QByteArray& b, qint64 at) { return (quint64(be32(b, at)) << 32) | be32(b, at + 4); }

quint32 be24(const QByteArray& b, qint64 at) {
    const auto* p = reinterpret_cast<const uchar*>(b.constData() + at);
    return (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | quint32(p[2]);
}

bool typeIs(const QByteArray& type, const char* name) { return type == QByteArrayView(name, 4); }

bool typeAt(const QByteArray& b, qint64 at, const char* name) {
    return holds(b, at, 4) && QByteArrayView(b.constData() + at, 4) == QByteArrayView(name, 4);
}

// Overflow-checked sums and products of values from outside bytes.
bool addTo(qint64& total, qint64 value) { return !__builtin_add_overflow(total, value, &total); }

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, and saturates where llround would have no
// valid result. The limit of 9.2e18 lies just below 2^63. NaN gives the minimum.
qint64 roundHalfAway(double x) {
    if (!std::isfinite(x))
        return x > 0 ? kInt64Max : std::numeric_limits<qint64>::min();
    if (x >= 9.2e18)
        return kInt64Max;
    if (x <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(std::llround(x));
}

// Byte positions estimated from rates never wrap.
qint64 saturatingAdd(qint64 x, qint64 y) {
    // A sum can overflow only if both terms have the same sign, so the sign of y tells which end
    // to return.
    qint64 out = 0;
    if (__builtin_add_overflow(x, y, &out))
        return y > 0 ? kInt64Max : std::numeric_limits<qint64>::min();
    return out;
}

// Bounds an estimated read: a zero estimate still makes progress, and a huge one is taken in
// several reads.
qint64 clampRead(qint64 v) { return std::clamp(v, kMinRead, kMaxRead); }

// An absolute audio range kept only when it lies in the media data payload.
std::optional<std::pair<qint64, qint64>> absoluteRange(const _Moof& moof, qint64 moofStart, qint64 payloadStart,
                                                       qint64 mdatEnd) {
    // The moof's range is relative to its own start. With a moof at 1000, a range of 508 to 708
    // and a payload from 1508 to 2000, the result is 1508 to 1708. A range starting at 500 would
    // reach before the payload and is dropped.
    if (!moof.dataRange)
        return std::nullopt;
    qint64 b = moofStart;
    qint64 c = moofStart;
    if (!addTo(b, moof.dataRange->first) || !addTo(c, moof.dataRange->second))
        return std::nullopt;
    if (b < payloadStart || c > mdatEnd || c < b)
        return std::nullopt;
    return std::make_pair(b, c);
}

// The boxes that an island tolerates between its fragments; any other type there breaks it.
const QSet<QByteArray>& islandGapTypes() {
    static const QSet<QByteArray> types = {"styp", "sidx", "free", "skip", "emsg", "prft"};
    return types;
}

}  // namespace

// The base class is initialised before the members, so the message is built from `reason` before
// the move empties it.
Fmp4Unusable::Fmp4Unusable(QString reason, std::optional<qint64> offset)
    : std::runtime_error(("Fmp4Unusable(" + reason + ")").toStdString()), _reason(std::move(reason)),
      _offset(offset) {}

// Counts the header and every part, copied or not, whereas copyBytes() counts only copied parts
// and leaves the header out. A header of 1000, a copied part of 100 and an uncopied one of 400
// give 1500 and 100.
qint64 Fmp4WindowPlan::bytes() const {
    qint64 total = header.size();
    for (const Fmp4Part& p : parts)
        total += p.length();
    return total;
}

qint64 Fmp4WindowPlan::copyBytes() const {
    qint64 total = 0;
    for (const Fmp4Part& p : parts)
        if (p.copy)
            total += p.length();
    return total;
}

namespace fmp4_detail {

// Reads one box header. `offset` is its place in the buffer and `filePosition` its place in the
// file. An empty result means the buffer ends too early, not that the box is bad: callers must
// still compare the size with the header length and the space left.
std::optional<BoxHeader> _header(const QByteArray& bytes, qint64 offset, qint64 filePosition, qint64 fileSize) {
    if (!holds(bytes, offset, 8))
        return std::nullopt;
    BoxHeader h;
    h.type = bytes.mid(offset + 4, 4);
    const quint32 size32 = be32(bytes, offset);
    if (size32 == 1) {
        if (!holds(bytes, offset, 16))
            return std::nullopt;
        const quint64 size64 = be64(bytes, offset + 8);
        // A size beyond the signed range becomes -1, which the callers' test against the header
        // length rejects.
        h.size = size64 > quint64(kInt64Max) ? -1 : qint64(size64);
        h.headerLength = 16;
    } else if (size32 == 0) {
        // Size 0 means the box runs to the end of the file: at position 4200 of 5000 bytes it is
        // 800 long.
        h.size = fileSize - filePosition;
    } else {
        h.size = size32;
    }
    return h;
}

// Lists the boxes directly inside a range, each with the start of its payload and its end. One
// malformed child voids the whole list; fewer than 8 bytes left over at the end are ignored.
std::optional<QList<Child>> _children(const QByteArray& bytes, qint64 start, qint64 end) {
    if (start < 0 || end > bytes.size() || start > end)
        return std::nullopt;
    QList<Child> out;
    qint64 pos = start;
    while (end - pos >= 8) {
        const quint32 size32 = be32(bytes, pos);
        qint64 size = size32;
        int headerLength = 8;
        if (size32 == 1) {
            if (end - pos < 16)
                return std::nullopt;
            const quint64 size64 = be64(bytes, pos + 8);
            size = size64 > quint64(kInt64Max) ? -1 : qint64(size64);
            headerLength = 16;
        } else if (size32 == 0) {
            size = end - pos;
        }
        // Requiring at least the header's length also makes the loop end, as every pass moves
        // forward.
        if (size < headerLength || size > end - pos)
            return std::nullopt;
        out.append(Child{bytes.mid(pos + 4, 4), pos + headerLength, pos + size});
        pos += size;
    }
    return out;
}

// The pointer refers into the run's list, so it must not be used after another fragment is
// appended. The same holds for lastAudio().
const Fmp4Fragment* _Run::firstAudio() const {
    for (const Fmp4Fragment& f : fragments)
        if (f.hasAudio())
            return &f;
    return nullptr;
}

const Fmp4Fragment* _Run::lastAudio() const {
    for (auto it = fragments.crbegin(); it != fragments.crend(); ++it)
        if (it->hasAudio())
            return &*it;
    return nullptr;
}

}  // namespace fmp4_detail

// Bytes that the caller already has from the start of the file seed the cache at position 0. They
// do not count toward the plan's read budget. A negative size is taken as 0.
Fmp4Cursor::Fmp4Cursor(qint64 size, QByteArray head) : _size(std::max<qint64>(0, size)) {
    if (!head.isEmpty()) {
        // Taken before the move below, which leaves `head` without its bytes.
        _cachedBytes = head.size();
        _cache.emplace_back(0, std::move(head));
    }
}

// ---- reading ---------------------------------------------------------------

QCoro::Task<QByteArray> Fmp4Cursor::_read(const Fmp4RangeFunction& range, qint64 start, qint64 end, bool exact) {
    // Newest entries are searched first. An entry serves the request only if it holds the whole
    // range; ranges are not pieced together from several entries.
    for (auto it = _cache.crbegin(); it != _cache.crend(); ++it) {
        const qint64 entryEnd = it->first + it->second.size();
        if (it->first <= start && entryEnd >= end)
            co_return it->second.mid(start - it->first, end - start);
    }
    // An inexact read accepts a shorter result from the cache: half the length asked for, or
    // kCacheViewMinimum if that is less. Asked for 1000 to 3000 with an entry ending at 2200, it
    // returns 1200 bytes. Callers must therefore look at the size they got.
    if (!exact) {
        const qint64 wanted = std::min<qint64>((end - start) / 2, kCacheViewMinimum);
        for (auto it = _cache.crbegin(); it != _cache.crend(); ++it) {
            const qint64 entryEnd = it->first + it->second.size();
            if (it->first <= start && entryEnd - start >= wanted)
                co_return it->second.mid(start - it->first);
        }
    }
    QByteArray fetched = co_await range(start, end);
    // Only fetched bytes count toward the budget; a cache hit costs nothing.
    _readTotal += fetched.size();
    // A result larger than the whole cache is not stored, as it would push out everything else and
    // then itself.
    if (fetched.size() <= kCacheLimit) {
        _cache.emplace_back(start, fetched);
        _cachedBytes += fetched.size();
        while (_cachedBytes > kCacheLimit && !_cache.empty()) {
            _cachedBytes -= _cache.front().second.size();
            _cache.pop_front();
        }
    }
    co_return fetched;
}

// An exact read through the same cache. The local reference keeps the cursor alive while the range
// function is suspended.
QCoro::Task<QByteArray> Fmp4Cursor::copy(Fmp4RangeFunction range, qint64 start, qint64 end) {
    auto self = shared_from_this();
    co_return co_await self->_read(range, start, end, true);
}

// ---- the movie box ---------------------------------------------------------

void Fmp4Cursor::_readMoov(const QByteArray& moov) {
    // Collects the audio tracks and the movie's per-track defaults, then insists on exactly one
    // audio track and stores its id, timescale and defaults. The fields are set at the very end,
    // so a refused movie box changes none of them.
    const auto top = fmp4_detail::_header(moov, 0, 0, moov.size());
    const auto children = top ? _children(moov, top->headerLength, moov.size()) : std::nullopt;
    if (!children)
        throw Fmp4Unusable(QStringLiteral("boxes"));

    // `entries` is the position of the first entry within the movie box; `version` decides how
    // wide the entries are.
    struct EditList {
        int version = 0;
        qint64 entries = 0;
        quint32 count = 0;
    };
    // An edit that shifts a track by a negative time, by more than a second,
    // or a list of more than two edits: the copy would not start near 0.
    const auto checkEdit = [&moov](const EditList& edit, qint64 timescale) {
        if (edit.count > 2)
            throw Fmp4Unusable(QStringLiteral("start"));
        // Version 1 stores duration and media time in 8 bytes each plus 4 for the rate, 20 in all;
        // version 0 needs 12. The media time follows the duration, hence the offsets 8 and 4
        // below.
        const qint64 entrySize = edit.version == 1 ? 20 : 12;
        if (!holds(moov, edit.entries, entrySize * edit.count))
            return;
        for (quint32 i = 0; i < edit.count; ++i) {
            const qint64 entry = edit.entries + i * entrySize;
            const qint64 mediaTime =
                edit.version == 1 ? qint64(be64(moov, entry + 8)) : qint64(qint32(be32(moov, entry + 4)));
            // The value is read as signed, so the -1 of an empty edit is refused. At a timescale
            // of 48000, a shift of 1024 passes and 48001 does not.
            if (mediaTime < 0 || mediaTime > timescale)
                throw Fmp4Unusable(QStringLiteral("start"));
        }
    };

    struct Audio {
        qint64 track;
        qint64 timescale;
    };
    QList<Audio> audios;
    // Defaults are gathered by track id and looked up after the loop, so the order of the trak and
    // mvex boxes does not matter.
    QHash<qint64, std::pair<qint64, qint64>> trex;

    for (const Child& box : *children) {
        if (typeIs(box.type, "trak")) {
            const QList<Child> parts = _children(moov, box.start, box.end).value_or(QList<Child>{});
            std::optional<qint64> trackId;
            std::optional<qint64> timescale;
            std::optional<EditList> edit;
            QByteArray handler;
            for (const Child& c : parts) {
                const qint64 payload = c.end - c.start;
                // 24 bytes cover the id in either version: it lies at 12 in version 0 and at 20 in
                // version 1, where the two times before it are wider.
                if (typeIs(c.type, "tkhd") && payload >= 24) {
                    const int version = uchar(moov[c.start]);
                    trackId = be32(moov, c.start + (version == 1 ? 20 : 12));
                } else if (typeIs(c.type, "edts")) {
                    for (const Child& e : _children(moov, c.start, c.end).value_or(QList<Child>{}))
                        if (typeIs(e.type, "elst") && e.end - e.start >= 8)
                            edit = EditList{uchar(moov[e.start]), e.start + 8, be32(moov, e.start + 4)};
                } else if (typeIs(c.type, "mdia")) {
                    for (const Child& m : _children(moov, c.start, c.end).value_or(QList<Child>{})) {
                        if (typeIs(m.type, "mdhd") && m.end - m.start >= 24) {
                            const int version = uchar(moov[m.start]);
                            timescale = be32(moov, m.start + (version == 1 ? 20 : 12));
                        } else if (typeIs(m.type, "hdlr") && m.end - m.start >= 12) {
                            handler = moov.mid(m.start + 8, 4);
                        }
                    }
                }
            }
            // Checked after the loop because the timescale sits in a different child than the edit
            // list and may come later. This applies to every track, not just audio.
            if (edit && timescale)
                checkEdit(*edit, *timescale);
            if (handler == "soun") {
                if (!trackId || !timescale || *timescale < 1)
                    throw Fmp4Unusable(QStringLiteral("boxes"));
                audios.append(Audio{*trackId, *timescale});
            }
        } else if (typeIs(box.type, "mvex")) {
            for (const Child& t : _children(moov, box.start, box.end).value_or(QList<Child>{}))
                if (typeIs(t.type, "trex") && t.end - t.start >= 24)
                    trex.insert(be32(moov, t.start + 4),
                                std::make_pair(qint64(be32(moov, t.start + 12)), qint64(be32(moov, t.start + 16))));
        }
    }
    // With no audio track there is nothing to plan, and with several the cursor could not tell
    // which one is wanted.
    if (audios.size() != 1)
        throw Fmp4Unusable(QStringLiteral("tracks"));
    _track = audios.first().track;
    _timescale = audios.first().timescale;
    // Without a trex entry both defaults are 0, so fragments must then state durations and sizes
    // themselves.
    const auto defaults = trex.value(*_track, std::make_pair(qint64(0), qint64(0)));
    _trexDuration = defaults.first;
    _trexSize = defaults.second;
}

// ---- opening ---------------------------------------------------------------

QCoro::Task<> Fmp4Cursor::_open(const Fmp4RangeFunction& range) {
    // _header is set only once opening has succeeded. Later plans skip the work, and a failed
    // opening is tried again.
    if (_header)
        co_return;

    qint64 windowStart = 0;
    QByteArray window = co_await _read(range, 0, std::min(_size, kOpenWindow), false);
    // Makes [p, p + n) available in the window (capped at the file's end).
    const auto available = [&](qint64 p, qint64 n) -> QCoro::Task<> {
        // `want` is capped at the file's end, so asking for 16 bytes near the end does not force
        // endless rereads. Otherwise the window is replaced by one starting at p.
        const qint64 want = std::min(n, _size - p);
        if (p >= windowStart && p - windowStart + want <= window.size())
            co_return;
        const qint64 end = std::min(_size, p + std::max(n, kOpenWindow));
        window = co_await _read(range, p, end, true);
        windowStart = p;
    };
    // Valid only for a range that lies in the current window; each available() call may have moved
    // it.
    const auto bytesOf = [&](qint64 p, qint64 n) { return window.mid(p - windowStart, n); };

    std::optional<QByteArray> ftyp;
    std::optional<QByteArray> moov;
    std::optional<std::pair<qint64, qint64>> pendingMoov;
    qint64 pos = 0;
    for (int boxes = 0; boxes < kOpenMaxBoxes && _size - pos >= 8; ++boxes) {
        co_await available(pos, 16);
        const auto box = fmp4_detail::_header(window, pos - windowStart, pos, _size);
        if (!box || box->size < box->headerLength || box->size > _size - pos)
            break;
        if (boxes == 0 && !typeIs(box->type, "ftyp"))
            break;
        const bool isFtyp = typeIs(box->type, "ftyp");
        if (isFtyp || typeIs(box->type, "moov")) {
            // A second ftyp or moov is refused, also when the first moov is merely noted and not
            // yet read.
            if ((isFtyp && ftyp) || (!isFtyp && (moov || pendingMoov)))
                throw Fmp4Unusable(QStringLiteral("layout"));
            if (box->size > kMaxHeaderBox)
                throw Fmp4Unusable(QStringLiteral("layout"),
                                   isFtyp ? std::nullopt : std::optional<qint64>(pos + box->size));
            if (isFtyp) {
                co_await available(pos, box->size);
                ftyp = bytesOf(pos, box->size);
            } else if (pos - windowStart + box->size > window.size()) {
                // A movie box reaching past the window is noted instead of read. It is fetched
                // when a moof follows; if an mdat comes first, the file is refused and the read
                // has been saved.
                pendingMoov = std::make_pair(pos, box->size);
            } else {
                moov = bytesOf(pos, box->size);
            }
        } else if (typeIs(box->type, "sidx")) {
            throw Fmp4Unusable(QStringLiteral("sidx"));
        } else if (typeIs(box->type, "mdat")) {
            // Media data before any moof means the file cannot be walked as fragments. It is
            // called progressive when the movie box lacks mvex or was never read, and a layout
            // problem otherwise.
            const bool noMvex = moov && !_hasMvex(*moov);
            throw Fmp4Unusable(pendingMoov || noMvex ? QStringLiteral("progressive") : QStringLiteral("layout"),
                               pos + 16);
        } else if (typeIs(box->type, "moof")) {
            if (pendingMoov) {
                co_await available(pendingMoov->first, pendingMoov->second);
                moov = bytesOf(pendingMoov->first, pendingMoov->second);
                pendingMoov.reset();
            }
            if (!ftyp || !moov)
                break;
            if (!_hasMvex(*moov))
                throw Fmp4Unusable(QStringLiteral("progressive"));
            _readMoov(*moov);
            // Set after _readMoov() has accepted the track, because _header marks the cursor as
            // open. The main chain begins at this first moof.
            _header = *ftyp + *moov;
            _chain.emplace();
            _chain->position = pos;
            co_return;
        }
        pos += box->size;
    }
    // Reached when the boxes ran out or exceeded kOpenMaxBoxes, or when one was malformed or out
    // of place.
    throw Fmp4Unusable(QStringLiteral("layout"));
}

bool Fmp4Cursor::_hasMvex(const QByteArray& moov) {
    // Looks only as far as the children can be read: a movie box that breaks
    // after its movie-extends box is then refused by _readMoov as "boxes".
    const auto top = fmp4_detail::_header(moov, 0, 0, moov.size());
    if (!top)
        return false;
    qint64 pos = top->headerLength;
    while (moov.size() - pos >= 8) {
        const auto child = fmp4_detail::_header(moov, pos, pos, moov.size());
        if (!child || child->size < child->headerLength || child->size > moov.size() - pos)
            return false;
        if (typeIs(child->type, "mvex"))
            return true;
        pos += child->size;
    }
    return false;
}

// ---- movie fragments -------------------------------------------------------

std::optional<_Moof> Fmp4Cursor::_parseMoof(const QByteArray& box) const {
    // Answers nothing for a box that is damaged or has more than one fragment of the audio track,
    // and throws Fmp4Unusable for features that are not supported. Other tracks are counted but
    // not examined. The resulting data range is relative to the start of the moof.
    const auto top = fmp4_detail::_header(box, 0, 0, box.size());
    if (!top || top->size != box.size())
        return std::nullopt;
    const auto children = _children(box, top->headerLength, box.size());
    if (!children)
        return std::nullopt;

    _Moof out;
    int audioFragments = 0;
    int trackFragments = 0;
    for (const Child& child : *children) {
        const qint64 payload = child.end - child.start;
        if (typeIs(child.type, "mfhd")) {
            if (payload >= 8)
                out.sequence = be32(box, child.start + 4);
            continue;
        }
        if (!typeIs(child.type, "traf"))
            continue;
        // Counts every track's fragment, as the position of the audio one matters for the data
        // range at the end.
        ++trackFragments;
        const auto parts = _children(box, child.start, child.end);
        if (!parts)
            return std::nullopt;
        const auto tfhd = std::find_if(parts->cbegin(), parts->cend(), [](const Child& c) { return typeIs(c.type, "tfhd"); });
        if (tfhd == parts->cend() || tfhd->end - tfhd->start < 8)
            continue;
        if (!_track || be32(box, tfhd->start + 4) != *_track)
            continue;
        if (++audioFragments > 1)
            return std::nullopt;

        // The track fragment header.
        const quint32 tfFlags = be24(box, tfhd->start + 1);
        // An explicit base offset would make the run offsets relative to something other than the
        // moof, which the range calculation assumes.
        if (tfFlags & 0x000001)
            throw Fmp4Unusable(QStringLiteral("layout"));
        qint64 field = tfhd->start + 8;
        std::optional<qint64> defaultDuration;
        std::optional<qint64> defaultSize;
        // Optional fields follow each other in a fixed order, so a field that is not needed must
        // still be stepped over. With flags 0x00000A the default duration is at 12, after the
        // skipped field at 8.
        if (tfFlags & 0x000002)
            field += 4;
        if (tfFlags & 0x000008) {
            if (field + 4 > tfhd->end)
                return std::nullopt;
            defaultDuration = be32(box, field);
            field += 4;
        }
        if (tfFlags & 0x000010) {
            if (field + 4 > tfhd->end)
                return std::nullopt;
            defaultSize = be32(box, field);
            field += 4;
        }
        if (field > tfhd->end)
            return std::nullopt;
        const bool durationIsEmpty = tfFlags & 0x010000;
        const bool baseIsMoof = tfFlags & 0x020000;
        // The fragment's own default takes precedence over the movie's; a value in the run's
        // sample records overrides both.
        const qint64 sampleDuration = defaultDuration.value_or(_trexDuration);
        const qint64 sampleSize = defaultSize.value_or(_trexSize);

        qint64 duration = 0;
        // Cleared when a run's place is unknown because neither it nor a run before it gave an
        // offset. The durations remain usable, but no data range is reported.
        bool anchored = true;
        bool anyRun = false;
        std::optional<qint64> position;
        qint64 low = kInt64Max;
        qint64 high = std::numeric_limits<qint64>::min();
        for (const Child& c : *parts) {
            if (typeIs(c.type, "tfdt")) {
                if (c.end - c.start < 8)
                    return std::nullopt;
                const int version = uchar(box[c.start]);
                if (version == 1) {
                    if (c.end - c.start < 12)
                        return std::nullopt;
                    const quint64 time = be64(box, c.start + 4);
                    // Times are kept as signed 64-bit values, so a larger one is treated as
                    // damage.
                    if (time > quint64(kInt64Max))
                        return std::nullopt;
                    out.decodeTime = qint64(time);
                } else {
                    out.decodeTime = be32(box, c.start + 4);
                }
                continue;
            }
            if (!typeIs(c.type, "trun"))
                continue;
            if (c.end - c.start < 8)
                return std::nullopt;
            const quint32 flags = be24(box, c.start + 1);
            const qint64 count = be32(box, c.start + 4);
            qint64 at = c.start + 8;
            std::optional<qint64> dataOffset;
            if (flags & 0x000001) {
                if (at + 4 > c.end)
                    return std::nullopt;
                // The offset is signed in the format, so it must be converted before widening.
                dataOffset = qint32(be32(box, at));
                at += 4;
            }
            if (flags & 0x000004)
                at += 4;
            if (at > c.end)
                return std::nullopt;
            const bool hasDuration = flags & 0x000100;
            const bool hasSize = flags & 0x000200;
            const bool hasFlags = flags & 0x000400;
            const bool hasComposition = flags & 0x000800;
            // Each sample record has 4 bytes for each flag that is set: flags 0x000300, duration
            // and size, make 8 bytes.
            const qint64 record = 4 * (int(hasDuration) + int(hasSize) + int(hasFlags) + int(hasComposition));

            qint64 runDuration = 0;
            qint64 runSize = 0;
            if (record == 0) {
                // Without records the count is not limited by the box's length, so it needs its
                // own cap; this also keeps the products below from overflowing.
                if (count > kMaxTrunSamples)
                    return std::nullopt;
                runDuration = count * sampleDuration;  // both below 2^32, count below 2^21
                runSize = count * sampleSize;
            } else {
                // Division avoids an overflowing product, and after this check the reads in the
                // loop need no bounds test of their own.
                if (count > (c.end - at) / record)
                    return std::nullopt;
                for (qint64 i = 0; i < count; ++i) {
                    qint64 d = sampleDuration;
                    qint64 s = sampleSize;
                    if (hasDuration) {
                        d = be32(box, at);
                        at += 4;
                    }
                    if (hasSize) {
                        s = be32(box, at);
                        at += 4;
                    }
                    if (hasFlags)
                        at += 4;
                    if (hasComposition) {
                        // Any non-zero composition offset rules the file out.
                        if (be32(box, at) != 0)
                            throw Fmp4Unusable(QStringLiteral("composition"));
                        at += 4;
                    }
                    runDuration += d;  // at most 2^20 records of a 4 MiB box, each below 2^32
                    runSize += s;
                }
            }
            if (!addTo(duration, runDuration))
                return std::nullopt;
            // A run without an offset continues where the last one ended: after a run at 500 with
            // 200 bytes, the next starts at 700. The range from low to high spans all runs,
            // including gaps between them.
            if (dataOffset)
                position = *dataOffset;
            else if (!position)
                anchored = false;
            if (position) {
                qint64 runEnd = *position;
                if (!addTo(runEnd, runSize))
                    return std::nullopt;
                low = std::min(low, *position);
                high = std::max(high, runEnd);
                position = runEnd;
            }
            anyRun = true;
        }
        // The duration-is-empty flag overrides whatever the runs added up to.
        out.duration = durationIsEmpty ? 0 : duration;
        // Offsets count from the moof for the first track fragment or when the base flag says so.
        // For a later one without the flag the base would depend on the preceding track's data, so
        // no range is given.
        if ((trackFragments == 1 || baseIsMoof) && anchored && anyRun)
            out.dataRange = std::make_pair(low, high);
    }
    out.single = audioFragments == 1;
    return out;
}

Fmp4Fragment Fmp4Cursor::_fragment(qint64 moofOffset, qint64 mdatOffset, const BoxHeader& mdat, const _Moof& moof,
                                   std::optional<std::pair<qint64, qint64>> bytes) const {
    Fmp4Fragment f;
    f.start = moofOffset;
    f.end = mdatOffset + mdat.size;
    f.payloadStart = mdatOffset + mdat.headerLength;
    f.sequence = moof.sequence;
    // The audio fields are filled together or not at all; an end time that overflows leaves them
    // empty. Times may be present without a byte range, in which case _windowPlan() copies the
    // entire fragment.
    if (moof.single && moof.decodeTime) {
        qint64 end = *moof.decodeTime;
        if (addTo(end, moof.duration)) {
            f.audioStart = moof.decodeTime;
            f.audioEnd = end;
            f.audioBytes = bytes;
        }
    }
    return f;
}

// ---- runs ------------------------------------------------------------------

std::optional<double> Fmp4Cursor::_rate(const _Run& run, double minSeconds) const {
    // Bytes per second of audio over the whole stretch, other tracks included, since it serves to
    // estimate file positions. 3,000,000 bytes over 60 s give 50,000. There is no rate without
    // audio or when the stretch is too short.
    const Fmp4Fragment* first = run.firstAudio();
    const Fmp4Fragment* last = run.lastAudio();
    if (!first || !last)
        return std::nullopt;
    const double seconds = _seconds(*last->audioEnd) - _seconds(*first->audioStart);
    if (!(seconds > 0) || seconds < minSeconds)
        return std::nullopt;
    return double(last->end - first->start) / seconds;
}

bool Fmp4Cursor::_covers(const _Run& run, double from, double to) const {
    // A run that stopped with a moof still waiting for its mdat does not count as finished.
    const bool finished = run.done && !run.pending;
    const Fmp4Fragment* first = run.firstAudio();
    if (!first)
        return finished;
    // An island may begin anywhere, so it has to prove that it reaches back to `from`. The main
    // chain starts at the beginning of the file and need not.
    if (run.strict && _seconds(*first->audioStart) > from)
        return false;
    if (finished)
        return true;
    return _seconds(*run.lastAudio()->audioEnd) >= to;
}

qint64 Fmp4Cursor::_chunk(const _Run& run, double until) const {
    if (run.fragments.isEmpty() && !run.pending)
        return kFirstRead;
    // Payloads are stepped over, so where they are large a long read would mostly fetch bytes that
    // nobody looks at.
    if (run.lastBoxSize > kLargeBox)
        return kSmallRead;
    const auto rate = _rate(run, 0);
    const Fmp4Fragment* last = run.lastAudio();
    if (!rate || !last)
        return kSmallRead;
    const double remaining = std::max(0.0, until - _seconds(*last->audioEnd));
    // Aims a tenth beyond the estimate to finish in one read. With audio up to 30 s, a goal of 45
    // s and 50,000 bytes per second, that is 825,000 bytes before clamping.
    return clampRead(roundHalfAway(remaining * *rate * 1.1));
}

void Fmp4Cursor::_append(_Run& run, const Fmp4Fragment& fragment) const {
    const Fmp4Fragment* lastAudio = run.lastAudio();
    // The first audio of the main chain must start within half a second: at a timescale of 48000,
    // no later than 24000. Comparing addresses singles out the main chain.
    if (!run.strict && !lastAudio && _chain && &run == &*_chain && fragment.hasAudio() &&
        *fragment.audioStart > *_timescale / 2)
        throw Fmp4Unusable(QStringLiteral("start"));
    if (run.strict) {
        const Fmp4Fragment* last = run.fragments.isEmpty() ? nullptr : &run.fragments.last();
        // An island was entered by guessing, so each fragment must confirm it: a rising sequence
        // number, audio present, and a start exactly at the previous end. The main chain allows
        // gaps but no step backwards.
        if (!fragment.sequence || (last && last->sequence && *fragment.sequence <= *last->sequence) ||
            !fragment.hasAudio() || (lastAudio && *fragment.audioStart != *lastAudio->audioEnd))
            throw _IslandBroken{};
    } else if (fragment.hasAudio() && lastAudio && *fragment.audioStart < *lastAudio->audioEnd) {
        throw Fmp4Unusable(QStringLiteral("order"));
    }
    run.fragments.append(fragment);
}

// Makes one read and handles as many boxes as it contains. Position and pending moof stay in the
// run, so the next call continues from there. Callers repeat it until the window is covered or the
// run is done.
QCoro::Task<> Fmp4Cursor::_step(const Fmp4RangeFunction& range, _Run& run, qint64 length) {
    if (run.position >= _size) {
        run.done = true;
        co_return;
    }
    const qint64 readStart = run.position;
    // Limiting the length to what is left before adding keeps the sum from overflowing.
    const qint64 readEnd = std::min(_size, readStart + std::min(length, _size - readStart));
    QByteArray bytes = co_await _read(range, readStart, readEnd, false);
    // A cached view too short for even a box header would end every step at
    // the same place: read the bytes themselves instead.
    if (bytes.size() < std::min<qint64>(16, readEnd - readStart)) {
        bytes = co_await _read(range, readStart, readEnd, true);
        if (bytes.size() < std::min<qint64>(16, readEnd - readStart))
            throw std::runtime_error("short read");
    }
    // Includes bytes that came from the cache, unlike _readTotal; the limit on an island's length
    // is measured with this.
    run.readBytes += bytes.size();

    while (true) {
        const qint64 p = run.position;
        if (_size - p < 8) {
            run.done = true;
            co_return;
        }
        const qint64 i = p - readStart;
        const auto box = fmp4_detail::_header(bytes, i, p, _size);
        // The header is cut off at the buffer's end. The position has not moved, so the next step
        // reads it again from its start.
        if (!box)
            co_return;
        // In the main chain a broken box ends the walk and keeps the fragments found so far; in an
        // island it suggests the entry point was wrong.
        if (box->size < box->headerLength || box->size > _size - p) {
            if (run.strict)
                throw _IslandBroken{};
            run.done = true;
            co_return;
        }
        // The count belongs to the cursor and is not reset by plan(), so it limits the walking of
        // all runs together.
        if (++_boxCount > kMaxBoxes)
            throw Fmp4Unusable(QStringLiteral("boxes"));
        const bool inside = box->size <= bytes.size() - i;

        if (typeIs(box->type, "moof")) {
            if (run.strict && run.pending)
                throw _IslandBroken{};
            if (box->size > kMaxMoof)
                throw Fmp4Unusable(QStringLiteral("boxes"));
            QByteArray moofBytes;
            if (inside) {
                moofBytes = bytes.mid(i, box->size);
            } else {
                // A moof must be parsed in full, so one that exceeds the buffer is fetched
                // exactly. An mdat needs no more than its header.
                const qint64 moofEnd = p + box->size;
                moofBytes = co_await _read(range, p, moofEnd, true);
                run.readBytes += moofBytes.size();
            }
            const auto moof = _parseMoof(moofBytes);
            if (!moof) {
                if (run.strict)
                    throw _IslandBroken{};
                throw Fmp4Unusable(QStringLiteral("boxes"));
            }
            // Audio without a decode time cannot be placed in the window.
            if (moof->single && !moof->decodeTime)
                throw Fmp4Unusable(QStringLiteral("tfdt"));
            run.pending = _Run::Pending{p + box->size, *moof, p};
        } else if (typeIs(box->type, "ftyp") || typeIs(box->type, "moov")) {
            throw Fmp4Unusable(QStringLiteral("layout"));
        } else if (typeIs(box->type, "mdat") && run.pending) {
            // The pending moof is taken out as it is used, so a second mdat is not paired with it.
            const _Run::Pending pending = *std::exchange(run.pending, std::nullopt);
            const qint64 payloadStart = p + box->headerLength;
            const auto audio = absoluteRange(pending.moof, pending.start, payloadStart, p + box->size);
            // An island requires the mdat to follow its moof directly and the audio range to be
            // known; the main chain accepts both shortcomings.
            if (run.strict && (p != pending.end || !audio))
                throw _IslandBroken{};
            _append(run, _fragment(pending.start, p, *box, pending.moof, audio));
        } else {
            if (run.strict && (run.pending || !islandGapTypes().contains(box->type) || box->size > kMaxIslandGapBox))
                throw _IslandBroken{};
        }
        // Moves past the payload without having read it. If the box extended beyond the buffer,
        // the next step reads at the new position.
        run.position = p + box->size;
        if (!typeIs(box->type, "moof"))
            run.lastBoxSize = box->size;
        if (!inside)
            co_return;
    }
}

// ---- planning --------------------------------------------------------------

void Fmp4Cursor::_checkBudget() const {
    // _readTotal starts at 0 in each plan. The check follows a step, so a plan may go over by what
    // that step read. The chain keeps its progress, and a later plan continues from it.
    if (_readTotal > kPlanBudget)
        throw Fmp4BudgetExceeded();
}

QCoro::Task<std::optional<Fmp4Fragment>> Fmp4Cursor::_candidate(const Fmp4RangeFunction& range,
                                                                const QByteArray& bytes, qint64 offset) {
    const Fmp4Fragment* lastFragment = _chain->fragments.isEmpty() ? nullptr : &_chain->fragments.last();
    const std::optional<qint64> lastSequence = lastFragment ? lastFragment->sequence : std::nullopt;
    const Fmp4Fragment* lastAudio = _chain->lastAudio();
    const std::optional<qint64> lastAudioEnd = lastAudio ? lastAudio->audioEnd : std::nullopt;

    // Inside the file no box boundary is known, so each byte is tried as the start of a moof whose
    // first child is mfhd. Media data can contain these letters by chance, and the checks that
    // follow weed such matches out.
    for (qint64 i = 0; i + 16 <= bytes.size(); ++i) {
        if (!typeAt(bytes, i + 4, "moof") || !typeAt(bytes, i + 12, "mfhd"))
            continue;
        const qint64 size = be32(bytes, i);
        // 24 bytes are the least possible: 8 for the moof's header and 16 for the mfhd box.
        if (size < 24 || size > kMaxMoof)
            continue;
        const qint64 start = offset + i;
        const qint64 end = start + size;
        if (end > _size - 8)
            continue;
        QByteArray around;
        // The 16 bytes beyond the moof are for the header of the mdat that must follow, with room
        // for a 64-bit size.
        if (i + size + 16 <= bytes.size()) {
            around = bytes.mid(i, size + 16);
        } else {
            const qint64 aroundEnd = std::min(_size, end + 16);
            around = co_await _read(range, start, aroundEnd, true);
        }
        std::optional<_Moof> moof;
        try {
            moof = _parseMoof(around.left(size));
        } catch (const Fmp4Unusable&) {
            // While searching, an unsupported moof may be a chance match, so it is passed over
            // instead of condemning the file.
            continue;
        }
        if (!moof || !moof->single || !moof->decodeTime || !moof->sequence)
            continue;
        // The candidate must lie after everything the main chain has seen, both in sequence number
        // and, below, in time.
        if (lastSequence && *lastSequence >= *moof->sequence)
            continue;
        if (lastAudioEnd && *moof->decodeTime < *lastAudioEnd)
            continue;
        const auto mdat = fmp4_detail::_header(around, size, end, _size);
        if (!mdat || !typeIs(mdat->type, "mdat") || mdat->size < mdat->headerLength || mdat->size > _size - end)
            continue;
        const auto audio = absoluteRange(*moof, start, end + mdat->headerLength, end + mdat->size);
        if (!audio)
            continue;
        co_return _fragment(start, end, *mdat, *moof, audio);
    }
    co_return std::nullopt;
}

// Looks for a fragment shortly before `a`, correcting the guessed position after each probe, and
// walks an island from there until it covers the window. Null means no success and plan() walks
// the main chain instead. The main chain must already have a rate, as it is dereferenced
// unchecked.
QCoro::Task<std::shared_ptr<_Run>> Fmp4Cursor::_jump(const Fmp4RangeFunction& range, double a, double f) {
    _Run& main = *_chain;
    const double rate = *_rate(main);
    const Fmp4Fragment last = *main.lastAudio();
    // With the chain at byte 3,000,000 and 60 s, a rate of 50,000 and `a` at 600 s, the target is
    // 3,000,000 + 540 * 50,000 = 30,000,000.
    qint64 target = saturatingAdd(last.end, roundHalfAway((a - _seconds(*last.audioEnd)) * rate));

    for (int probe = 0; probe < kProbes; ++probe) {
        // Probing starts 3 percent of the distance before the target, because an island that
        // begins after `a` is of no use. For 27,000,000 bytes ahead that is 810,000, unless
        // kMinRead is larger.
        const qint64 margin = std::max(kMinRead, roundHalfAway((double(target) - double(main.position)) * 0.03));
        const qint64 probeStart = std::max(main.position, saturatingAdd(target, -margin));
        if (probeStart >= _size)
            co_return std::shared_ptr<_Run>();
        const qint64 average =
            (main.fragments.last().end - main.fragments.first().start) / qint64(main.fragments.size());
        // Long enough to meet a moof: about 40 s of data or two average fragments, whichever is
        // less, but at least kMinRead.
        const qint64 length = std::min(clampRead(roundHalfAway(40 * rate)), std::max(kMinRead, 2 * average));
        const qint64 probeEnd = std::min(_size, probeStart + length);
        const QByteArray bytes = co_await _read(range, probeStart, probeEnd, false);
        const std::optional<Fmp4Fragment> candidate = co_await _candidate(range, bytes, probeStart);
        if (!candidate)
            co_return std::shared_ptr<_Run>();
        const double r = _seconds(*candidate->audioStart);
        // Landed too late, so the target moves back by the overshoot and once more by the margin.
        if (r > a) {
            target = saturatingAdd(saturatingAdd(candidate->start, -roundHalfAway((r - a) * rate)), -margin);
            continue;
        }
        const double shortfall = (a - r) * rate;
        // Landed so early that walking to `a` would read too far; another probe nearer to it is
        // cheaper.
        if (shortfall > double(kIslandReach)) {
            target = saturatingAdd(candidate->start, roundHalfAway(shortfall));
            continue;
        }
        auto island = std::make_shared<_Run>();
        island->strict = true;
        island->position = candidate->start;
        // Taken from the candidate so that _chunk() can judge the payload size before the island
        // has passed its first mdat.
        island->lastBoxSize = candidate->end - candidate->payloadStart;
        try {
            while (!_covers(*island, a, f) && !island->done) {
                if (island->readBytes > kIslandBudget)
                    throw _IslandBroken{};
                const qint64 chunk = _chunk(*island, f);
                co_await _step(range, *island, chunk);
            }
        } catch (const _IslandBroken&) {
            co_return std::shared_ptr<_Run>();
        }
        if (island->fragments.isEmpty())
            co_return std::shared_ptr<_Run>();
        // Kept for later plans on nearby windows. The oldest goes when there are too many; the
        // pointer returned here stays valid regardless.
        _islands.append(island);
        if (_islands.size() > kMaxIslands)
            _islands.removeFirst();
        co_return island;
    }
    co_return std::shared_ptr<_Run>();
}

Fmp4WindowPlan Fmp4Cursor::_windowPlan(const _Run& run, const QString& route, std::optional<QString> outcome,
                                       double a, double e) const {
    QList<Fmp4Fragment> chosen;
    // When `run` is the main chain itself, its first fragments come up in both loops; their start
    // positions prevent duplicates.
    QSet<qint64> starts;
    const auto take = [&](const Fmp4Fragment& f) {
        if (!starts.contains(f.start)) {
            starts.insert(f.start);
            chosen.append(f);
        }
    };
    // The chain's fragments up to and including the first with audio go into every plan, however
    // late the window is.
    for (const Fmp4Fragment& f : _chain->fragments) {
        take(f);
        if (f.hasAudio())
            break;
    }
    // Takes each fragment that overlaps the window from `a` to a second after `e`.
    for (const Fmp4Fragment& f : run.fragments)
        if (f.hasAudio() && _seconds(*f.audioEnd) > a && _seconds(*f.audioStart) < e + 1)
            take(f);
    std::sort(chosen.begin(), chosen.end(), [](const Fmp4Fragment& x, const Fmp4Fragment& y) { return x.start < y.start; });

    Fmp4WindowPlan plan;
    plan.header = _header.value_or(QByteArray());
    plan.fragments = int(chosen.size());
    plan.route = route;
    plan.outcome = std::move(outcome);
    const auto add = [&plan](qint64 s, qint64 t, bool copy) {
        if (t > s)
            plan.parts.append(Fmp4Part{s, t, copy});
    };
    for (const Fmp4Fragment& f : chosen) {
        // The audio's place in the payload is unknown, so the fragment is copied whole.
        if (f.hasAudio() && !f.audioBytes) {
            add(f.start, f.end, true);
            continue;
        }
        // A fragment from 1000 to 6000 with its payload at 1508 and audio up to 1708 yields copied
        // parts 1000 to 1508 and 1508 to 1708, then 1708 to 6000 uncopied. Without audio the range
        // is empty, and the entire payload becomes one uncopied part.
        const auto audio = f.audioBytes.value_or(std::make_pair(f.payloadStart, f.payloadStart));
        add(f.start, f.payloadStart, true);
        add(f.payloadStart, audio.first, false);
        add(audio.first, audio.second, true);
        add(audio.second, f.end, false);
    }
    return plan;
}

QCoro::Task<Fmp4WindowPlan> Fmp4Cursor::plan(Fmp4RangeFunction range, double start, double end, double jumpSeconds) {
    // Keeps the cursor alive until the plan is complete, even if the caller lets go of it during a
    // read.
    auto self = shared_from_this();
    _readTotal = 0;
    co_await _open(range);
    // A second is added on either side of the span; a start of 0.4 s is cut to 0.
    const double a = std::max(0.0, start - 1);
    const double f = end + 1;
    _Run& main = *_chain;

    // Islands kept from earlier jumps that reach the window's start.
    const QList<std::shared_ptr<_Run>> islands = _islands;
    // Iterates over a copy of the list, because a broken island is removed from the original
    // inside the loop.
    for (const std::shared_ptr<_Run>& island : islands) {
        const Fmp4Fragment* first = island->firstAudio();
        const Fmp4Fragment* last = island->lastAudio();
        // An island is of use only if `a` falls within it. One that starts later cannot grow
        // backwards, and one that ended earlier is not extended across the gap.
        if (!first || _seconds(*first->audioStart) > a || _seconds(*last->audioEnd) < a)
            continue;
        try {
            while (!_covers(*island, a, f) && !island->done) {
                const qint64 chunk = _chunk(*island, f);
                co_await _step(range, *island, chunk);
                _checkBudget();
            }
            co_return _windowPlan(*island, QStringLiteral("jump"), QStringLiteral("hit"), a, end);
        } catch (const _IslandBroken&) {
            // The broken island is forgotten and the search continues with the others, then with
            // the main chain.
            _islands.removeOne(island);
        }
    }

    std::optional<QString> outcome;
    if (!_covers(main, a, f) && jumpSeconds > 0) {
        // A jump needs a byte rate, so the chain is walked until one can be measured. This loop is
        // skipped when jumpSeconds is 0 or less.
        while (!_rate(main) && !main.done && !_covers(main, a, f)) {
            const qint64 chunk = _chunk(main, f);
            co_await _step(range, main, chunk);
            _checkBudget();
        }
        const Fmp4Fragment* last = main.lastAudio();
        const double walked = last ? _seconds(*last->audioEnd) : 0;
        // Jumps only when the distance is worth it: with 60 s walked and `a` at 600 s, a
        // jumpSeconds of 120 allows it, while 600 would mean walking.
        if (!_covers(main, a, f) && a - walked > jumpSeconds && _rate(main)) {
            const std::shared_ptr<_Run> island = co_await _jump(range, a, f);
            _checkBudget();
            if (island)
                co_return _windowPlan(*island, QStringLiteral("jump"), QStringLiteral("hit"), a, end);
            // The plan from the walk below carries this outcome, which tells a failed jump from
            // one that was never tried.
            outcome = QStringLiteral("miss");
        }
    }

    // A run that ended on a movie fragment without its media data never
    // covers; it has nothing more to walk either.
    while (!_covers(main, a, f) && !main.done) {
        const qint64 chunk = _chunk(main, f);
        co_await _step(range, main, chunk);
        _checkBudget();
    }
    co_return _windowPlan(main, QStringLiteral("cursor"), outcome, a, end);
}

}  // namespace orvelle
