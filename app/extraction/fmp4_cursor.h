#pragma once
// A reader of fragmented MP4 files behind a byte-range function. It never
// reads a file as a whole: it opens the header (file type box and movie box),
// walks the movie fragments from the first one reading only box headers, and
// for a window of media time describes a small copy of the file, its header
// and the fragments whose audio covers the window, with every byte outside
// the audio samples left as a zero-filled gap. One cursor serves every window
// of one media; the walk continues from window to window.
//
// Only one layout is accepted: "ftyp", one "moov" with "mvex", then fragments
// with at most one track fragment of the single audio track, each with a
// decode time, no explicit base data offset and no composition offsets.
// Anything else makes the file unusable (Fmp4Unusable).

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvelle {

// (start, end) byte offsets, end exclusive, to exactly those bytes.
using Fmp4RangeFunction = std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)>;

// The file cannot be planned. `reason` is one of "layout", "progressive",
// "sidx", "boxes", "tracks", "start", "tfdt", "order", "composition";
// `offset`, when present, is the byte count of the file's leading header
// region. Text form: "Fmp4Unusable(<reason>)".
class Fmp4Unusable : public std::runtime_error {
public:
    explicit Fmp4Unusable(QString reason, std::optional<qint64> offset = std::nullopt);
    const QString& reason() const { return _reason; }
    std::optional<qint64> offset() const { return _offset; }
    QString toString() const { return QString::fromLatin1(what()); }

private:
    QString _reason;
    std::optional<qint64> _offset;
};

// One plan fetched more than its budget. Text form: "Fmp4BudgetExceeded".
class Fmp4BudgetExceeded : public std::runtime_error {
public:
    Fmp4BudgetExceeded() : std::runtime_error("Fmp4BudgetExceeded") {}
    QString toString() const { return QString::fromLatin1(what()); }
};

// One movie fragment box and the media data box after it; offsets absolute.
struct Fmp4Fragment {
    qint64 start = 0;         // the movie fragment box
    qint64 end = 0;           // just after the media data box
    qint64 payloadStart = 0;  // the media data box's payload
    std::optional<qint64> sequence;
    // Decode times in time-scale units; absent when the fragment has no single
    // track fragment of the audio track.
    std::optional<qint64> audioStart;
    std::optional<qint64> audioEnd;
    // The audio samples' bytes, when known and inside the media data payload.
    std::optional<std::pair<qint64, qint64>> audioBytes;

    bool hasAudio() const { return audioStart.has_value(); }
    bool operator==(const Fmp4Fragment&) const = default;
};

// A stretch of the source file in a window copy: copied, or zero bytes of the
// same length.
struct Fmp4Part {
    qint64 start = 0;
    qint64 end = 0;
    bool copy = false;

    qint64 length() const { return end - start; }
    bool operator==(const Fmp4Part&) const = default;
};

struct Fmp4WindowPlan {
    QByteArray header;     // the file type box and the movie box
    QList<Fmp4Part> parts; // in file order, none empty
    int fragments = 0;
    QString route;                   // "cursor" or "jump"
    std::optional<QString> outcome;  // "hit", "miss" or nothing

    // The size of the copy file.
    qint64 bytes() const;
    // The bytes taken from the source.
    qint64 copyBytes() const;
};

namespace fmp4_detail {

inline constexpr qint64 kOpenWindow = 8192;
inline constexpr int kOpenMaxBoxes = 64;
inline constexpr qint64 kMaxHeaderBox = 4 * 1024 * 1024;
inline constexpr qint64 kMaxMoof = 4 * 1024 * 1024;
inline constexpr qint64 kCacheLimit = 8 * 1024 * 1024;
inline constexpr qint64 kCacheViewMinimum = 65536;
inline constexpr qint64 kMaxTrunSamples = 1'048'576;
inline constexpr qint64 kPlanBudget = 16 * 1024 * 1024;
inline constexpr qint64 kFirstRead = 1024 * 1024;
inline constexpr qint64 kSmallRead = 8192;
inline constexpr qint64 kLargeBox = 262144;
inline constexpr qint64 kMinRead = 262144;
inline constexpr qint64 kMaxRead = 4 * 1024 * 1024;
inline constexpr qint64 kMaxBoxes = 200'000;
inline constexpr int kProbes = 3;
inline constexpr qint64 kIslandReach = 16 * 1024 * 1024;
inline constexpr qint64 kIslandBudget = 16 * 1024 * 1024;
inline constexpr int kMaxIslands = 16;
inline constexpr qint64 kMaxIslandGapBox = 65536;

// A box header: its type, its whole size and its header's length (8 or 16).
// A size past 63 bits reads as -1, smaller than any header.
struct BoxHeader {
    QByteArray type;
    qint64 size = 0;
    int headerLength = 8;
};

// A child box: its type and its payload's [start, end) in the bytes read.
struct Child {
    QByteArray type;
    qint64 start = 0;
    qint64 end = 0;
};

// The header of the box at `offset` of `bytes`, which sits at `filePosition`
// of a file of `fileSize` bytes (a size of 0 runs to the file's end).
std::optional<BoxHeader> _header(const QByteArray& bytes, qint64 offset, qint64 filePosition, qint64 fileSize);
// The boxes between `start` and `end` of `bytes`; nothing when one is too
// small or runs past `end`.
std::optional<QList<Child>> _children(const QByteArray& bytes, qint64 start, qint64 end);

// One parsed movie fragment box.
struct _Moof {
    std::optional<qint64> sequence;
    std::optional<qint64> decodeTime;
    qint64 duration = 0;
    bool single = false;
    // The audio samples relative to the movie fragment box's first byte.
    std::optional<std::pair<qint64, qint64>> dataRange;
};

// A walk through consecutive movie fragments: the main run (not strict), or
// an island found by a jump (strict: it breaks at anything unexpected).
struct _Run {
    struct Pending {
        qint64 end = 0;
        _Moof moof;
        qint64 start = 0;
    };

    bool strict = false;
    QList<Fmp4Fragment> fragments;
    qint64 position = 0;
    bool done = false;
    std::optional<Pending> pending;
    qint64 lastBoxSize = 0;
    qint64 readBytes = 0;

    const Fmp4Fragment* firstAudio() const;
    const Fmp4Fragment* lastAudio() const;
};

// An island run failed its checks.
struct _IslandBroken {};

}  // namespace fmp4_detail

class Fmp4Cursor : public std::enable_shared_from_this<Fmp4Cursor> {
public:
    // `head`, when not empty, is the file's first bytes (the sniff's read).
    Fmp4Cursor(qint64 size, QByteArray head = {});

    qint64 size() const { return _size; }
    // The file type box followed by the movie box; nothing until opened.
    const std::optional<QByteArray>& header() const { return _header; }
    qint64 readTotal() const { return _readTotal; }
    qint64 boxCount() const { return _boxCount; }
    qint64 cachedBytes() const { return _cachedBytes; }
    const fmp4_detail::_Run* mainRun() const { return _chain ? &*_chain : nullptr; }
    const QList<std::shared_ptr<fmp4_detail::_Run>>& islands() const { return _islands; }
    std::optional<qint64> track() const { return _track; }
    std::optional<qint64> timescale() const { return _timescale; }

    // The window plan for [start, end] in seconds of the media. A jump
    // distance above 0 lets the cursor probe ahead for windows that lie
    // further than that beyond the walk. The cursor must be owned by a
    // shared_ptr: a plan holds it for as long as it runs.
    QCoro::Task<Fmp4WindowPlan> plan(Fmp4RangeFunction range, double start, double end, double jumpSeconds = 0);
    // Exactly the bytes [start, end) of the file (through the read cache).
    QCoro::Task<QByteArray> copy(Fmp4RangeFunction range, qint64 start, qint64 end);

    // Parses one movie fragment box (its header included) against the audio
    // track's facts. Nothing when it cannot be parsed; throws Fmp4Unusable
    // for "layout" and "composition".
    std::optional<fmp4_detail::_Moof> _parseMoof(const QByteArray& box) const;
    // Reads the movie box's tracks; throws Fmp4Unusable.
    void _readMoov(const QByteArray& moov);
    static bool _hasMvex(const QByteArray& moov);

private:
    // The range function and byte arrays are passed by reference to objects
    // that live in the calling coroutine's frame for the whole call.
    QCoro::Task<QByteArray> _read(const Fmp4RangeFunction& range, qint64 start, qint64 end, bool exact);
    QCoro::Task<> _open(const Fmp4RangeFunction& range);
    QCoro::Task<> _step(const Fmp4RangeFunction& range, fmp4_detail::_Run& run, qint64 length);
    QCoro::Task<std::shared_ptr<fmp4_detail::_Run>> _jump(const Fmp4RangeFunction& range, double a, double f);
    QCoro::Task<std::optional<Fmp4Fragment>> _candidate(const Fmp4RangeFunction& range, const QByteArray& bytes,
                                                         qint64 offset);
    void _append(fmp4_detail::_Run& run, const Fmp4Fragment& fragment) const;
    std::optional<double> _rate(const fmp4_detail::_Run& run, double minSeconds = 10) const;
    bool _covers(const fmp4_detail::_Run& run, double from, double to) const;
    qint64 _chunk(const fmp4_detail::_Run& run, double until) const;
    Fmp4WindowPlan _windowPlan(const fmp4_detail::_Run& run, const QString& route, std::optional<QString> outcome,
                               double a, double e) const;
    Fmp4Fragment _fragment(qint64 moofOffset, qint64 mdatOffset, const fmp4_detail::BoxHeader& mdat,
                           const fmp4_detail::_Moof& moof, std::optional<std::pair<qint64, qint64>> bytes) const;
    double _seconds(qint64 decodeTime) const { return double(decodeTime) / double(*_timescale); }
    void _checkBudget() const;

    qint64 _size;
    std::optional<QByteArray> _header;
    std::optional<qint64> _track;
    std::optional<qint64> _timescale;
    qint64 _trexDuration = 0;
    qint64 _trexSize = 0;
    std::optional<fmp4_detail::_Run> _chain;
    QList<std::shared_ptr<fmp4_detail::_Run>> _islands;
    std::deque<std::pair<qint64, QByteArray>> _cache;
    qint64 _cachedBytes = 0;
    qint64 _boxCount = 0;
    qint64 _readTotal = 0;

    friend struct Fmp4CursorTestAccess;
};

}  // namespace orvelle
