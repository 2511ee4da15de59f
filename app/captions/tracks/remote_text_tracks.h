#pragma once
// The text tracks of a remote MP4 or Matroska file that the media gateway
// serves, read by ranged requests instead of a download. A budget bounds the
// reading: at most 160 ranged reads (the container sniff included) and no
// read that starts or goes on past the caller's deadline.

#include "app/captions/tracks/embedded_text_track.h"
#include "app/core/base/clock.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/runtime_policy.h"

#include <QByteArray>
#include <QString>

#include <qcorotask.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace orvelle {

// The budget of a remote read is spent. The reason is "reads" or "deadline";
// the text form "RemoteTextBudget(<reason>)" is what diagnostics show.
class RemoteTextBudget : public std::runtime_error {
public:
    explicit RemoteTextBudget(const QString& reason);
    const QString& reason() const { return _reason; }

private:
    QString _reason;
};

// A byte source that lets at most `maxReads` reads through and none past
// `deadlineMs` (wall-clock milliseconds of `clock`). The wrapped source stays
// the caller's: this one never closes it.
class BudgetedByteSource : public ByteRangeSource {
public:
    static constexpr int kMaxReads = 160;

    BudgetedByteSource(ByteRangeSource& source, qint64 deadlineMs, Clock& clock = Clock::system(),
                       int maxReads = kMaxReads);

    qint64 size() const override { return _source.size(); }
    // Counts the read, then checks the time left, then races the wrapped read
    // against it. A read given up at the deadline keeps running inside the
    // wrapped source; its late answer is dropped.
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override;
    // Nothing: closing is the business of whoever opened the wrapped source.
    QCoro::Task<> close() override;

    int reads() const { return _reads; }

private:
    ByteRangeSource& _source;
    qint64 _deadlineMs;
    Clock* _clock;
    int _maxReads;
    int _reads = 0;
};

// "mkv" for the EBML signature in the first four bytes, "mp4" for "ftyp" in
// bytes 4 to 7, else none.
std::optional<QString> textTrackContainer(const QByteArray& head);

// The text tracks of an opened source, read through a BudgetedByteSource:
// the first 12 bytes pick the reader (Matroska with at most 40 clusters, MP4
// with at most 144 sample reads); no container known gives no tracks. The
// source stays open.
QCoro::Task<std::vector<EmbeddedTextTrack>> readTextTracksFrom(ByteRangeSource& source, qint64 deadlineMs,
                                                               Clock& clock = Clock::system());

// The text tracks of the media at the gateway `address` (no query of its
// own). The reads carry "?client=extract"; a server that does not answer
// ranges with a total gives no tracks. The source is closed on every path,
// before any failure reaches the caller.
QCoro::Task<std::vector<EmbeddedTextTrack>> readRemoteTextTracks(QString address, qint64 deadlineMs,
                                                                 RuntimePolicy policy, Clock& clock = Clock::system(),
                                                                 HttpByteRangeSource::ClientFactory makeClient = {});

}  // namespace orvelle
