#pragma once
// Ogg Opus files of 16 kHz mono PCM: one 20 ms Opus packet per frame, wrapped
// in Ogg pages after the "OpusHead" and "OpusTags" header packets. The last
// page's granule position counts the encoder's pre-skip and the true audio
// length, so a decoder drops both the priming samples and the end padding.

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <span>
#include <vector>

namespace orvelle {

class LibopusFrameEncoder;

inline constexpr quint32 kOggOpusSerial = 0x4F760001;
inline constexpr int kOpusFrameSamples = 320;       // 20 ms at 16 kHz
inline constexpr int kOpusGranulePerPacket = 960;   // 20 ms at 48 kHz
inline constexpr int kOggMaxLacingValues = 255;
inline constexpr const char* kOggOpusVendor = "orvelle-app";

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, initial value 0,
// no reflection, no final XOR.
quint32 oggCrc32(const char* data, qsizetype size);

// The 19-byte identification header for one channel at 16 kHz input.
QByteArray opusHeadPacket(int preSkip);
// The comment header: the vendor string and no user comments.
QByteArray opusTagsPacket();

// Builds one logical Ogg stream page by page.
class OggPageWriter {
public:
    explicit OggPageWriter(quint32 serial = kOggOpusSerial, qsizetype reserveBytes = 0);

    // Appends one page holding `packets` whole. The packets' lacing values must
    // fit one page (at most 255); a packet never continues onto another page.
    void page(std::span<const QByteArray> packets, qint64 granule, bool bos = false, bool eos = false);

    // The pages written so far; the writer is empty afterwards.
    QByteArray takeBytes();

private:
    quint32 _serial;
    quint32 _sequence = 0;
    QByteArray _bytes;
};

// Lacing values that a packet of `bytes` bytes takes in a page's segment table.
inline int oggLacingCount(qsizetype bytes) { return int(bytes / 255) + 1; }

// The Ogg Opus file for packets already encoded from `sampleCount` samples by
// an encoder whose look-ahead is `lookaheadSamples` (both at 16 kHz).
QByteArray oggOpusFromPackets(std::span<const QByteArray> packets, int lookaheadSamples,
                              qint64 sampleCount);

// Encodes `samples` (16 kHz mono) into a complete Ogg Opus file. The encoder
// belongs to the caller; its errors abort the file and pass through.
QByteArray encodeOggOpus(std::span<const std::int16_t> samples, LibopusFrameEncoder& encoder);

}  // namespace orvelle
