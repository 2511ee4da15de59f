/*
 * Turns 16 kHz mono samples into a complete Ogg Opus byte array in memory. encodeOggOpus cuts the
 * samples into 320-sample frames and encodes them in order; oggOpusFromPackets then packs the
 * results into pages through an OggPageWriter, after one page each for the two header packets. The
 * writer holds the growing buffer and the page sequence number, so pages must be added in stream
 * order. Sample counts are at 16 kHz but granule positions run at 48 kHz, hence the factor 3
 * between them.
 */
#include "ov_protocol/ogg_opus_writer.h"

#include "ov_opus/libopus_frame_encoder.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvelle {

namespace {

constexpr int kPageHeaderBytes = 27;
// The checksum field follows 4 + 1 + 1 + 8 + 4 + 4 = 22 header bytes, so this must move with any
// change to the fields that page() appends before it.
constexpr int kCrcOffset = 22;

// Entry i is the remainder of byte i shifted in from the top bit, which lets oggCrc32 take a whole
// byte per step. The table is built once, on the first call.
const std::array<quint32, 256>& crcTable() {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 r = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
            t[i] = r;
        }
        return t;
    }();
    return table;
}

void appendLe16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendLe32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

}  // namespace

quint32 oggCrc32(const char* data, qsizetype size) {
    const auto& table = crcTable();
    quint32 crc = 0;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[((crc >> 24) ^ quint8(data[i])) & 0xFF] ^ (crc << 8);
    return crc;
}

// preSkip is in 48 kHz samples and is cut to 16 bits here; oggOpusFromPackets checks the range
// before it calls.
QByteArray opusHeadPacket(int preSkip) {
    QByteArray p;
    p.reserve(19);
    p.append("OpusHead", 8);
    p.append(char(1));  // version
    p.append(char(1));  // channels
    appendLe16(p, quint16(preSkip));
    appendLe32(p, 16000);  // input sample rate
    appendLe16(p, 0);      // output gain
    p.append(char(0));     // channel mapping family
    return p;
}

QByteArray opusTagsPacket() {
    const QByteArray vendor(kOggOpusVendor);
    QByteArray p;
    p.reserve(16 + vendor.size());
    p.append("OpusTags", 8);
    appendLe32(p, quint32(vendor.size()));
    p.append(vendor);
    appendLe32(p, 0);  // user comments
    return p;
}

OggPageWriter::OggPageWriter(quint32 serial, qsizetype reserveBytes) : _serial(serial) {
    if (reserveBytes > 0)
        _bytes.reserve(reserveBytes);
}

// The sizes are summed before anything is appended, so a refused page leaves both the buffer and
// the sequence number as they were.
void OggPageWriter::page(std::span<const QByteArray> packets, qint64 granule, bool bos, bool eos) {
    int lacing = 0;
    qsizetype dataBytes = 0;
    for (const QByteArray& packet : packets) {
        lacing += oggLacingCount(packet.size());
        dataBytes += packet.size();
    }
    // A page that cannot describe its packets would be unreadable; refuse it.
    if (lacing > kOggMaxLacingValues)
        throw std::length_error("Ogg page needs more than 255 lacing values");

    const qsizetype pageStart = _bytes.size();
    _bytes.append("OggS", 4);
    _bytes.append(char(0));  // stream structure version
    _bytes.append(char((bos ? 2 : 0) | (eos ? 4 : 0)));  // never a continuation
    char granuleLe[8];
    qToLittleEndian(granule, granuleLe);
    _bytes.append(granuleLe, 8);
    appendLe32(_bytes, _serial);
    appendLe32(_bytes, _sequence++);
    appendLe32(_bytes, 0);  // checksum, filled in below
    _bytes.append(char(lacing));
    for (const QByteArray& packet : packets) {
        // A value below 255 ends a packet: 600 bytes give 255, 255, 90, and exactly 255 bytes give
        // 255, 0. This must yield as many values as oggLacingCount, or the segment count and the
        // checksum range go wrong.
        for (qsizetype n = packet.size(); n >= 255; n -= 255)
            _bytes.append(char(255));
        _bytes.append(char(packet.size() % 255));
    }
    for (const QByteArray& packet : packets)
        _bytes.append(packet);

    const qsizetype pageBytes = kPageHeaderBytes + lacing + dataBytes;
    // The checksum covers the whole page with its own field still zero, so it can be computed and
    // stored only after the last payload byte is in.
    const quint32 crc = oggCrc32(_bytes.constData() + pageStart, pageBytes);
    qToLittleEndian(crc, _bytes.data() + pageStart + kCrcOffset);
}

// Only the bytes are handed over; the sequence number runs on, so later pages continue the same
// stream.
QByteArray OggPageWriter::takeBytes() {
    QByteArray out = std::move(_bytes);
    _bytes = QByteArray();
    return out;
}

QByteArray oggOpusFromPackets(std::span<const QByteArray> packets, int lookaheadSamples,
                              qint64 sampleCount) {
    const qint64 preSkip = 3 * qint64(lookaheadSamples);
    // The header field has 16 bits; a larger value would silently misplace the audio.
    if (lookaheadSamples < 0 || preSkip > 0xFFFF)
        throw std::out_of_range("Opus pre-skip out of range: " + std::to_string(preSkip));

    qsizetype payload = 0;
    for (const QByteArray& packet : packets)
        payload += packet.size();
    // Headers, the audio, and a page header with a full segment table for each
    // page that at least 15 packets fill (no packet needs more than 16 values).
    const qsizetype estimate = 2 * (kPageHeaderBytes + 1) + 19 + 27 + payload +
                               (qsizetype(packets.size()) / 15 + 1) * (kPageHeaderBytes + 255);

    OggPageWriter writer(kOggOpusSerial, estimate);
    const QByteArray head = opusHeadPacket(int(preSkip));
    writer.page(std::span<const QByteArray>(&head, 1), 0, /*bos=*/true);
    const QByteArray tags = opusTagsPacket();
    writer.page(std::span<const QByteArray>(&tags, 1), 0);

    // With a look-ahead of 104 and 16000 samples, preSkip is 312 and this is 48312. The 51 packets
    // decode to 48960 samples, so a decoder drops the last 648 as padding.
    const qint64 finalGranule = preSkip + 3 * sampleCount;
    const std::size_t count = packets.size();
    std::size_t first = 0;
    while (first < count) {
        std::size_t end = first;
        int lacing = 0;
        // Fills the page with as many whole packets as fit: 300 packets of 80 bytes take one value
        // each and split into pages of 255 and 45.
        while (end < count) {
            const int need = oggLacingCount(packets[end].size());
            if (lacing + need > kOggMaxLacingValues)
                break;
            lacing += need;
            ++end;
        }
        if (end == first)  // one packet alone overflows a page; the encoder never makes one
            throw std::length_error("Opus packet too large for an Ogg page");
        const bool last = end == count;
        // An inner page's position counts the samples up to the end of its last packet, so 255
        // packets give 244800.
        const qint64 granule = last ? finalGranule : qint64(end) * kOpusGranulePerPacket;
        writer.page(packets.subspan(first, end - first), granule, false, last);
        first = end;
    }
    if (count == 0)  // still close the stream, so a reader knows it is complete
        writer.page({}, finalGranule, false, true);
    return writer.takeBytes();
}

QByteArray encodeOggOpus(std::span<const std::int16_t> samples, LibopusFrameEncoder& encoder) {
    const qint64 n = qint64(samples.size());
    const int lookahead = encoder.lookaheadSamples();
    // The frames cover the look-ahead as well, so the whole signal leaves the encoder.
    const qint64 frames = (lookahead + n + kOpusFrameSamples - 1) / kOpusFrameSamples;

    std::vector<QByteArray> packets;
    packets.reserve(std::size_t(frames));
    std::array<std::int16_t, kOpusFrameSamples> frame{};
    for (qint64 i = 0; i < frames; ++i) {
        // Clears the previous frame's samples, so a short last frame, or one wholly past the
        // input, is padded with silence.
        frame.fill(0);
        const qint64 from = i * kOpusFrameSamples;
        if (from < n) {
            const qint64 to = std::min(from + kOpusFrameSamples, n);
            std::copy(samples.begin() + from, samples.begin() + to, frame.begin());
        }
        packets.push_back(encoder.encodeFrame(frame));
    }
    return oggOpusFromPackets(packets, lookahead, n);
}

}  // namespace orvelle
