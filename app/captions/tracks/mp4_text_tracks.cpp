/*
 * Steps over the top-level boxes by their headers alone until it meets the movie box, then loads
 * that box whole and parses it in memory. For each text track it joins the sample tables into file
 * offsets and millisecond times, moved by the track's edit list. The tables of all text tracks are
 * worked out before the first sample is read, so a file over the read budget costs no sample
 * reads. The samples are then fetched one at a time, decoded by their entry type and kept as cues
 * if they have text and a positive length.
 */
#include "app/captions/tracks/mp4_text_tracks.h"

#include "app/captions/tracks/subtitle_file.h"
#include "app/core/base/value_errors.h"

#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// The largest integer up to which a double holds every whole number exactly. Capping 64-bit sizes
// and offsets here also keeps sums such as start + size far from overflow.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t(1) << 53) - 1;
constexpr int kMaxTopLevelBoxes = 100'000;
constexpr std::int64_t kMaxMovieBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxBoxesPerList = 1'000'000;
constexpr int kMaxTextTracks = 16;
constexpr std::int64_t kMaxTableEntries = 200'000;
// A sample over this limit fails as "mp4_index_invalid", not as "mp4_budget".
constexpr std::int64_t kMaxSampleBytes = 1024 * 1024;
// Shared by all text tracks of the file and counted in raw sample bytes, so box headers and blank
// cues use it up too.
constexpr std::int64_t kMaxTextBytes = 8 * 1024 * 1024;

[[noreturn]] void refuse(const char* word) { throw FormatError(QString::fromLatin1(word)); }

// Packs the letters in file order, so the result compares directly with a big-endian u32: "moov"
// gives 0x6D6F6F76. The array of 5 is four letters and the terminator.
constexpr std::uint32_t fourCc(const char (&t)[5]) {
    return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
           std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint32_t(std::uint8_t(t[3]));
}

// The size includes the header, which is 8 bytes, or 16 with a 64-bit size. Positions count from
// the start of whatever was parsed: the file for top-level boxes, the loaded buffer for the rest.
struct Box {
    std::uint32_t type = 0;
    std::int64_t start = 0;
    std::int64_t size = 0;
    std::int64_t header = 0;
    std::int64_t content() const { return start + header; }
    std::int64_t end() const { return start + size; }
};

// Big-endian readers over a buffer; a value that does not lie wholly inside
// it is an index fault, never a read past the end.
class Bytes {
public:
    explicit Bytes(const QByteArray& data) : _data(data) {}
    std::int64_t size() const { return _data.size(); }
    // Subtracts instead of adding at + n, which could overflow for a huge offset; n is tested
    // first, so the difference is not negative. In 10 bytes, 4 bytes fit at 6 but not at 7.
    bool holds(std::int64_t at, std::int64_t n) const { return at >= 0 && n <= size() && at <= size() - n; }

    std::uint64_t unsignedAt(std::int64_t at, int n) const {
        if (!holds(at, n)) refuse("mp4_index_invalid");
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | std::uint8_t(_data[qsizetype(at + i)]);
        return v;
    }
    std::uint32_t u8(std::int64_t at) const { return std::uint32_t(unsignedAt(at, 1)); }
    std::uint32_t u16(std::int64_t at) const { return std::uint32_t(unsignedAt(at, 2)); }
    std::uint32_t u32(std::int64_t at) const { return std::uint32_t(unsignedAt(at, 4)); }
    std::uint64_t u64(std::int64_t at) const { return unsignedAt(at, 8); }
    std::int32_t s32(std::int64_t at) const { return std::int32_t(u32(at)); }
    std::int64_t s64(std::int64_t at) const { return std::int64_t(u64(at)); }

    // Lists the sibling boxes in [from, to) without going into them. They must fill the range
    // exactly: an empty range gives an empty list, while 1 to 7 stray bytes at the end are
    // refused.
    std::vector<Box> boxes(std::int64_t from, std::int64_t to) const {
        std::vector<Box> out;
        while (to - from >= 8) {
            Box box{u32(from + 4), from, u32(from), 8};
            // A size of 1 says that the real size follows the type as 64 bits; a size of 0 says
            // that the box runs to the end of the range.
            if (box.size == 1) {
                const std::uint64_t large = u64(from + 8);
                if (large > std::uint64_t(kMaxSafeInteger)) refuse("mp4_index_invalid");
                box.size = std::int64_t(large);
                box.header = 16;
            } else if (box.size == 0) {
                box.size = to - from;
            }
            // The lower bound also makes the loop advance by at least 8 bytes a turn, so it must
            // end.
            if (box.size < box.header || box.size > to - from) refuse("mp4_index_invalid");
            out.push_back(box);
            if (out.size() > kMaxBoxesPerList) refuse("mp4_budget");
            from = box.end();
        }
        if (from != to) refuse("mp4_index_invalid");
        return out;
    }

    const QByteArray& data() const { return _data; }

private:
    // Held by reference, so the buffer has to outlive this reader and must not change under it.
    const QByteArray& _data;
};

// The first match wins and later duplicates are ignored. The pointer goes into the given vector,
// which is why callers keep each list of children in a named local.
const Box* first(const std::vector<Box>& boxes, std::uint32_t type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

QString strictUtf8(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end count as an error too, instead of being held
    // back for a next call that never comes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) refuse("invalid_utf8");
    return text;
}

// Whole milliseconds, halves away from zero. Far-off values are held at
// 2^53 ms so that no conversion leaves the integer range.
std::int64_t roundedMs(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // Only NaN differs from itself. It would pass through the clamp, and converting it to an
    // integer is undefined.
    if (!(ms == ms)) return 0;
    return std::int64_t(std::clamp(ms, -double(kMaxSafeInteger), double(kMaxSafeInteger)));
}

// The offset counts from the start of the file. The times already include the edit shift, so they
// can be negative.
struct Sample {
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

// The id is the 1-based place among the text tracks, not the track number stored in the file. The
// type is the code of the sample entry, which later picks the decoder.
struct Track {
    std::int64_t id = 0;
    std::uint32_t type = 0;
    std::optional<QString> language;
    std::vector<Sample> samples;
};

// Seconds to add to every media time: a plain start offset, or a delay
// given as one empty edit before the media.
double editShift(const Bytes& movie, const std::vector<Box>& trak, std::uint32_t mediaScale, std::uint32_t movieScale) {
    const Box* edts = first(trak, fourCc("edts"));
    if (!edts) return 0;
    const std::vector<Box> edtsChildren = movie.boxes(edts->content(), edts->end());
    const Box* elst = first(edtsChildren, fourCc("elst"));
    if (!elst) return 0;
    const std::uint32_t version = movie.u8(elst->content());
    const std::uint32_t count = movie.u32(elst->content() + 4);
    // The movie scale is still 0 when the movie has no mvhd box, so such a file is refused as soon
    // as a text track has an edit list.
    if (movieScale == 0 || count < 1 || count > 2) refuse("mp4_edit_unsupported");

    struct Entry {
        double duration;
        std::int64_t mediaTime;
        bool rateOne;
    };
    // An entry is duration, media time and a rate in two 16-bit halves: 20 bytes in version 1,
    // where the first two are 64 bits wide, else 12. Halves of 1 and 0 mean normal speed.
    auto entry = [&](std::uint32_t i) {
        if (version == 1) {
            const std::int64_t at = elst->content() + 8 + 20 * std::int64_t(i);
            return Entry{double(movie.u64(at)), movie.s64(at + 8), movie.u16(at + 16) == 1 && movie.u16(at + 18) == 0};
        }
        const std::int64_t at = elst->content() + 8 + 12 * std::int64_t(i);
        return Entry{double(movie.u32(at)), movie.s32(at + 4), movie.u16(at + 8) == 1 && movie.u16(at + 10) == 0};
    };
    const Entry e0 = entry(0);
    if (count == 1) {
        if (!e0.rateOne || e0.mediaTime < 0) refuse("mp4_edit_unsupported");
        // The edit starts playback inside the media, so cues move earlier: a media time of 1000 at
        // scale 1000 gives -1 s, and a cue at 3 s shows at 2 s.
        return -(double(e0.mediaTime) / mediaScale);
    }
    const Entry e1 = entry(1);
    // A media time of -1 marks the empty edit. Its duration counts in the movie scale but the
    // media time in the track's own: 1200 at 600 less 500 at 1000 is 2 - 0.5, a shift of 1.5 s.
    if (e0.mediaTime != -1 || !e1.rateOne || e1.mediaTime < 0) refuse("mp4_edit_unsupported");
    return e0.duration / movieScale - double(e1.mediaTime) / mediaScale;
}

// Joins four tables by sample index: stsz gives the sizes, stts the durations, stsc the number of
// samples in each chunk, and stco or co64 where each chunk starts. The result has exactly the
// sample count of stsz, or the call fails.
std::vector<Sample> samplesOf(const Bytes& movie, const std::vector<Box>& stbl, std::uint32_t mediaScale,
                              std::int64_t fileSize, double shift) {
    const Box* stts = first(stbl, fourCc("stts"));
    const Box* stsc = first(stbl, fourCc("stsc"));
    const Box* stsz = first(stbl, fourCc("stsz"));
    const Box* stco = first(stbl, fourCc("stco"));
    const Box* co64 = stco ? nullptr : first(stbl, fourCc("co64"));
    const Box* chunks = stco ? stco : co64;
    if (!stts || !stsc || !stsz || !chunks) refuse("mp4_index_invalid");

    const std::int64_t sampleSize = movie.u32(stsz->content() + 4);
    const std::int64_t sampleCount = movie.u32(stsz->content() + 8);
    const std::int64_t chunkCount = movie.u32(chunks->content() + 4);
    const std::int64_t stscCount = movie.u32(stsc->content() + 4);
    const std::int64_t sttsCount = movie.u32(stts->content() + 4);
    // Checked before the vectors below are sized, so a forged count cannot ask for a huge
    // allocation.
    for (std::int64_t n : {sampleCount, chunkCount, stscCount, sttsCount})
        if (n > kMaxTableEntries) refuse("mp4_budget");
    // A track without samples is valid and simply has no cues; it leaves here because the checks
    // below demand at least one chunk run.
    if (sampleCount == 0) return {};

    // A common size other than 0 holds for every sample. With 0, the sizes follow one by one, 4
    // bytes each.
    std::vector<std::int64_t> sizes(std::size_t(sampleCount), sampleSize);
    if (sampleSize == 0)
        for (std::int64_t i = 0; i < sampleCount; ++i) sizes[std::size_t(i)] = movie.u32(stsz->content() + 12 + 4 * i);

    std::vector<std::uint32_t> durations;
    durations.reserve(std::size_t(sampleCount));
    for (std::int64_t e = 0; e < sttsCount && std::int64_t(durations.size()) < sampleCount; ++e) {
        const std::int64_t count = movie.u32(stts->content() + 8 + 8 * e);
        const std::uint32_t delta = movie.u32(stts->content() + 12 + 8 * e);
        if (count > kMaxTableEntries) refuse("mp4_budget");
        // Cuts the last run to the samples still open: with 5 samples, runs of 3 at 100 and 4 at
        // 200 give 100, 100, 100, 200, 200.
        const std::int64_t take = std::min(count, sampleCount - std::int64_t(durations.size()));
        durations.insert(durations.end(), std::size_t(take), delta);
    }
    if (std::int64_t(durations.size()) < sampleCount) refuse("mp4_index_invalid");

    struct Run {
        std::int64_t firstChunk;
        std::int64_t samplesPerChunk;
    };
    std::vector<Run> runs;
    runs.reserve(std::size_t(stscCount));
    for (std::int64_t e = 0; e < stscCount; ++e) {
        const Run run{movie.u32(stsc->content() + 8 + 12 * e), movie.u32(stsc->content() + 12 + 12 * e)};
        // The first chunks must rise strictly, since the chunk loop below only ever steps forward
        // through the runs.
        if (run.firstChunk < 1 || run.firstChunk > chunkCount || run.samplesPerChunk <= 0 ||
            (!runs.empty() && run.firstChunk <= runs.back().firstChunk))
            refuse("mp4_index_invalid");
        runs.push_back(run);
    }
    // Starting at chunk 1 gives every chunk a run to take its sample count from.
    if (runs.empty() || runs.front().firstChunk != 1) refuse("mp4_index_invalid");

    std::vector<Sample> out;
    out.reserve(std::size_t(sampleCount));
    // Time is summed in whole media ticks and converted afresh for each sample, so rounding errors
    // do not build up.
    std::int64_t elapsed = 0;
    // A run holds until the next one starts: with runs (1, 2) and (3, 1), chunks 1 and 2 have two
    // samples each and chunk 3 onwards one.
    std::size_t run = 0;
    for (std::int64_t m = 1; m <= chunkCount && std::int64_t(out.size()) < sampleCount; ++m) {
        std::int64_t offset = 0;
        if (stco) {
            // Chunks count from 1 and the entries begin 8 bytes in, so chunk 1 is at 4 + 4 * 1.
            const std::int64_t at = stco->content() + 4 + 4 * m;
            // Samples are still owed at this point, so leaving the loop ends in the refusal after
            // it.
            if (!movie.holds(at, 4)) break;
            offset = movie.u32(at);
        } else {
            const std::int64_t at = co64->content() + 8 * m;
            if (!movie.holds(at, 8)) break;
            const std::uint64_t wide = movie.u64(at);
            if (wide > std::uint64_t(kMaxSafeInteger)) break;
            offset = std::int64_t(wide);
        }
        while (run + 1 < runs.size() && runs[run + 1].firstChunk <= m) ++run;
        for (std::int64_t k = 0; k < runs[run].samplesPerChunk && std::int64_t(out.size()) < sampleCount; ++k) {
            const std::size_t i = out.size();
            const std::int64_t size = sizes[i];
            // The tables only claim where a sample lies; this holds the claim against the real
            // file size, even for empty samples.
            if (size > kMaxSampleBytes || offset > fileSize - size) refuse("mp4_index_invalid");
            const std::int64_t after = elapsed + durations[i];
            // One sample's end and the next one's start come from the same tick count, so they
            // round alike and leave no gap. At scale 90000, ticks 45000 to 135000 give 500 to 1500
            // ms.
            out.push_back({offset, size, roundedMs(double(elapsed) / mediaScale + shift),
                           roundedMs(double(after) / mediaScale + shift)});
            elapsed = after;
            offset += size;
        }
    }
    if (std::int64_t(out.size()) < sampleCount) refuse("mp4_index_invalid");
    return out;
}

// A tx3g sample is a 16-bit length and its text; whatever follows the text is ignored, and a
// length past the end is cut to the bytes there. A wvtt sample is a list of boxes, of which only
// the payl parts inside vttc cues count, one per line. Without text the result is empty, and the
// caller drops it.
QString sampleText(std::uint32_t type, const QByteArray& sample) {
    if (type == fourCc("tx3g")) {
        if (sample.size() < 2) return {};
        const qsizetype length = qsizetype(std::uint8_t(sample[0])) << 8 | std::uint8_t(sample[1]);
        return strictUtf8(QByteArrayView(sample).sliced(2, std::min(length, sample.size() - 2)));
    }
    const Bytes bytes(sample);
    QStringList payloads;
    for (const Box& cue : bytes.boxes(0, bytes.size())) {
        if (cue.type != fourCc("vttc")) continue;
        for (const Box& part : bytes.boxes(cue.content(), cue.end()))
            if (part.type == fourCc("payl"))
                payloads << strictUtf8(QByteArrayView(sample).sliced(part.content(), part.end() - part.content()));
    }
    return payloads.join(QLatin1Char('\n'));
}

// Three letters of 5 bits each, with 1 for "a": 0x15C7 splits into 5, 14 and 7, which is "eng".
// Zero means that no language is given.
std::optional<QString> languageOf(std::uint32_t packed) {
    if (packed == 0) return std::nullopt;
    QString letters;
    for (int shift : {10, 5, 0}) letters += QChar(char16_t(((packed >> shift) & 0x1F) + 0x60));
    return letters;
}

}  // namespace

QCoro::Task<std::vector<EmbeddedTextTrack>> readMp4TextTracks(ByteRangeSource& source,
                                                              std::optional<std::int64_t> maxSampleReads) {
    const std::int64_t fileSize = source.size();

    std::optional<Box> moov;
    std::int64_t at = 0;
    for (int examined = 0; fileSize - at >= 8 && examined < kMaxTopLevelBoxes;) {
        // 16 bytes cover a header with a 64-bit size, so one read per box is enough; close to the
        // end of the file fewer are asked for.
        const std::int64_t headEnd = std::min(at + 16, fileSize);
        const QByteArray head = co_await source.read(at, headEnd);
        if (head.size() < 4) refuse("mp4_index_invalid");
        const Bytes header(head);
        Box box{0, at, header.u32(0), 8};
        if (box.size == 1) {
            if (head.size() < 16) refuse("mp4_index_invalid");
            const std::uint64_t large = header.u64(8);
            if (large > std::uint64_t(kMaxSafeInteger)) refuse("mp4_index_invalid");
            box.size = std::int64_t(large);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = fileSize - at;
        }
        if (box.size < box.header || box.size > fileSize - at || head.size() < 8) refuse("mp4_index_invalid");
        box.type = header.u32(4);
        ++examined;
        if (box.type == fourCc("moov")) {
            moov = box;
            break;
        }
        at = box.end();
    }
    // The size is tested before the read, since the whole box goes into memory.
    if (!moov || moov->size > kMaxMovieBytes) refuse("mp4_metadata_invalid");

    const std::int64_t moovStart = moov->start;
    const std::int64_t moovEnd = moov->end();
    const QByteArray movieBytes = co_await source.read(moovStart, moovEnd);
    if (movieBytes.size() != moov->size) refuse("mp4_short_read");
    const Bytes movie(movieBytes);

    // The buffer starts at the movie box, so its children are found from the header length on, not
    // from the box's file position.
    const std::vector<Box> children = movie.boxes(moov->header, moov->size);
    std::uint32_t movieScale = 0;
    // Version 1 widens the two timestamps before the scale from 4 to 8 bytes each, which moves it
    // from 12 to 20. The mdhd box below has the same layout.
    if (const Box* mvhd = first(children, fourCc("mvhd")))
        movieScale = movie.u32(mvhd->content() + (movie.u8(mvhd->content()) == 1 ? 20 : 12));

    std::vector<Track> tracks;
    std::int64_t sampleReads = 0;
    for (const Box& trakBox : children) {
        if (trakBox.type != fourCc("trak")) continue;
        const std::vector<Box> trak = movie.boxes(trakBox.content(), trakBox.end());
        const Box* mdia = first(trak, fourCc("mdia"));
        // A track that lacks one of these boxes is passed over, but a malformed box list fails the
        // file even in a track without text.
        if (!mdia) continue;
        const std::vector<Box> mdiaChildren = movie.boxes(mdia->content(), mdia->end());
        const Box* mdhd = first(mdiaChildren, fourCc("mdhd"));
        const Box* minf = first(mdiaChildren, fourCc("minf"));
        if (!mdhd || !minf) continue;
        const std::vector<Box> minfChildren = movie.boxes(minf->content(), minf->end());
        const Box* stblBox = first(minfChildren, fourCc("stbl"));
        if (!stblBox) continue;
        const std::vector<Box> stbl = movie.boxes(stblBox->content(), stblBox->end());
        const Box* stsd = first(stbl, fourCc("stsd"));
        if (!stsd) continue;
        // Skips version and flags, the entry count and the first entry's size, 4 bytes each. The
        // first entry alone decides the type.
        const std::uint32_t entryType = movie.u32(stsd->content() + 12);
        if (entryType != fourCc("tx3g") && entryType != fourCc("wvtt")) continue;

        if (int(tracks.size()) + 1 > kMaxTextTracks) refuse("mp4_budget");
        Track track;
        track.id = std::int64_t(tracks.size()) + 1;
        track.type = entryType;
        const bool wide = movie.u8(mdhd->content()) == 1;
        const std::uint32_t mediaScale = movie.u32(mdhd->content() + (wide ? 20 : 12));
        if (mediaScale == 0) refuse("mp4_index_invalid");
        const double shift = editShift(movie, trak, mediaScale, movieScale);
        track.samples = samplesOf(movie, stbl, mediaScale, fileSize, shift);
        // Empty samples are not counted because the loop below never reads them; both places must
        // keep the same rule.
        for (const Sample& s : track.samples)
            if (s.size > 0) ++sampleReads;
        // The language follows the scale and the duration: 12 + 4 + 4 is 20, or 20 + 4 + 8 is 32
        // with the wide duration.
        track.language = languageOf(movie.u16(mdhd->content() + (wide ? 32 : 20)));
        tracks.push_back(std::move(track));
    }
    if (maxSampleReads && sampleReads > *maxSampleReads) refuse("mp4_budget");

    std::vector<EmbeddedTextTrack> out;
    std::int64_t textBytes = 0;
    for (const Track& track : tracks) {
        EmbeddedTextTrack result{track.id, track.language, std::nullopt, track.id == 1, {}};
        for (const Sample& s : track.samples) {
            if (s.size == 0) continue;
            textBytes += s.size;
            // Added up and tested before the read, so no sample beyond the limit is fetched.
            if (textBytes > kMaxTextBytes) refuse("mp4_budget");
            const std::int64_t from = s.offset;
            const std::int64_t to = s.offset + s.size;
            const QByteArray data = co_await source.read(from, to);
            if (data.size() != s.size) refuse("mp4_short_read");
            const QString text = sampleText(track.type, data);
            // Blank and zero-length cues are dropped only after decoding, so bad UTF-8 in them
            // still fails the read.
            if (trimSubtitleText(text).isEmpty() || s.startMs >= s.endMs) continue;
            result.cues.push_back({s.startMs, s.endMs, cleanCueText(text)});
        }
        // A track dropped here leaves a gap in the ids, as they were given out before the cues
        // were known.
        if (!result.cues.empty()) out.push_back(std::move(result));
    }
    co_return out;
}

}  // namespace orvelle
