#pragma once
// Independent readers for what the Opus tests write: a page parser with its
// own bit-by-bit checksum, a real decoder (opusfile), test signals and a
// waveform comparison.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace orvelle::test {

struct OggPage {
    qsizetype offset = 0;
    qsizetype size = 0;
    int version = -1;
    int headerType = -1;
    qint64 granule = 0;
    quint32 serial = 0;
    quint32 sequence = 0;
    quint32 storedCrc = 0;
    quint32 computedCrc = 0;
    std::vector<int> lacing;
    std::vector<QByteArray> packets;  // packets that end on this page
    bool lastPacketContinues = false;  // the page's last lacing value is 255
};

// Splits `bytes` into pages; an empty result with `error` set when the bytes
// are not a well-formed run of pages.
std::vector<OggPage> parseOggPages(const QByteArray& bytes, QString* error);

// CRC-32 of the Ogg page format computed one bit at a time (no table).
quint32 bitwiseOggCrc(const char* data, qsizetype size);

struct DecodedOpus {
    QString error;  // empty when opusfile accepted the stream
    int channels = 0;
    quint32 inputRate = 0;
    int preSkip = 0;
    qint64 pcmTotal = -1;  // 48 kHz samples after pre-skip and end trimming
    std::vector<std::int16_t> pcm;  // decoded at 48 kHz
};

DecodedOpus decodeOggOpus(const QByteArray& bytes);

// A linear chirp from f0 to f1 Hz over `seconds`, at `rate`, amplitude `amp`
// of full scale. The same function at 16 kHz and 48 kHz gives the encoder's
// input and the decoder's expected output.
std::vector<std::int16_t> chirp(int rate, double seconds, double f0, double f1, double amp);

struct Alignment {
    int lag = 0;            // shift of `actual` against `expected` with the best match
    double correlation = 0; // normalised correlation at that lag
};

// Best normalised correlation over lags -maxLag..maxLag, on the samples from
// `from` to `to` of `expected`.
Alignment align(const std::vector<std::int16_t>& expected, const std::vector<std::int16_t>& actual,
                qsizetype from, qsizetype to, int maxLag);

// The codec's 16 kHz -> 48 kHz conversion lets the decoded audio lead by up to
// 2 samples at 48 kHz (under one 16 kHz sample). A pre-skip wrong by one 16 kHz
// sample moves it by 3 more either way, out of this range.
inline bool alignedToTheSample(int lag) { return lag >= -2 && lag <= 0; }

}  // namespace orvelle::test
