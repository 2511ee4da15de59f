/*
 * Takes Ogg Opus bytes apart in two separate ways and supplies the signals to judge them by. The
 * page parser walks from header to header, recomputes each checksum and regroups lacing values
 * into packets, while the decoder hands the same bytes to opusfile and collects 16-bit samples. A
 * chirp made at 48 kHz can then serve as expected output, and the correlation search finds the
 * shift at which decoded audio fits it best. The functions share no state.
 */
#include "tests/opus/ogg_check.h"

#include <opusfile.h>

#include <QtEndian>

#include <cmath>
#include <numbers>

namespace orvelle::test {

quint32 bitwiseOggCrc(const char* data, qsizetype size) {
    quint32 crc = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const quint8 byte = quint8(data[i]);
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (byte >> bit) & 1;
            const bool top = crc & 0x80000000u;
            crc <<= 1;
            // Comparing the bit shifted out with the incoming bit equals xoring the input into the
            // top of the register first. From crc 0, the byte 0x01 changes nothing for seven bits
            // and ends as 0x04C11DB7.
            if (in != top)
                crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

std::vector<OggPage> parseOggPages(const QByteArray& bytes, QString* error) {
    std::vector<OggPage> pages;
    qsizetype at = 0;
    // One bad page discards the pages parsed before it. Empty input also gives an empty result,
    // but leaves `error` untouched.
    const auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("at byte %1: %2").arg(at).arg(why);
        return std::vector<OggPage>{};
    };
    const auto* u = reinterpret_cast<const uchar*>(bytes.constData());
    while (at < bytes.size()) {
        if (bytes.size() - at < 27)
            return fail(QStringLiteral("truncated page header"));
        if (bytes.mid(at, 4) != "OggS")
            return fail(QStringLiteral("no capture pattern"));
        OggPage p;
        p.offset = at;
        p.version = u[at + 4];
        p.headerType = u[at + 5];
        p.granule = qFromLittleEndian<qint64>(u + at + 6);
        p.serial = qFromLittleEndian<quint32>(u + at + 14);
        p.sequence = qFromLittleEndian<quint32>(u + at + 18);
        p.storedCrc = qFromLittleEndian<quint32>(u + at + 22);
        const int segments = u[at + 26];
        if (bytes.size() - at < 27 + segments)
            return fail(QStringLiteral("truncated segment table"));
        qsizetype dataSize = 0;
        for (int i = 0; i < segments; ++i) {
            p.lacing.push_back(u[at + 27 + i]);
            dataSize += p.lacing.back();
        }
        p.size = 27 + segments + dataSize;
        if (bytes.size() - at < p.size)
            return fail(QStringLiteral("truncated page body"));
        QByteArray page = bytes.mid(at, p.size);
        // The checksum is defined over the page with its own field zeroed, so this is done on a
        // copy.
        page[22] = page[23] = page[24] = page[25] = 0;
        p.computedCrc = bitwiseOggCrc(page.constData(), page.size());
        qsizetype data = at + 27 + segments;
        QByteArray packet;
        for (int v : p.lacing) {
            packet.append(bytes.constData() + data, v);
            data += v;
            // A value below 255 ends a packet: 255, 45 is one of 300 bytes, and 255, 0 one of 255.
            // Bytes still open at the page's end are not stored.
            if (v < 255) {
                p.packets.push_back(packet);
                packet.clear();
            }
        }
        p.lastPacketContinues = !p.lacing.empty() && p.lacing.back() == 255;
        pages.push_back(std::move(p));
        at += pages.back().size;
    }
    return pages;
}

DecodedOpus decodeOggOpus(const QByteArray& bytes) {
    DecodedOpus out;
    int err = 0;
    OggOpusFile* of = op_open_memory(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                     size_t(bytes.size()), &err);
    if (!of) {
        out.error = QStringLiteral("op_open_memory failed: %1").arg(err);
        return out;
    }
    const OpusHead* head = op_head(of, -1);
    out.channels = head->channel_count;
    out.inputRate = head->input_sample_rate;
    out.preSkip = head->pre_skip;
    out.pcmTotal = op_pcm_total(of, -1);
    // Room for 120 ms at 48 kHz in mono, the longest Opus packet.
    std::int16_t buffer[5760];
    for (;;) {
        const int n = op_read(of, buffer, 5760, nullptr);
        if (n < 0) {
            out.error = QStringLiteral("op_read failed: %1").arg(n);
            break;
        }
        if (n == 0)
            break;
        out.pcm.insert(out.pcm.end(), buffer, buffer + n);
    }
    op_free(of);
    return out;
}

std::vector<std::int16_t> chirp(int rate, double seconds, double f0, double f1, double amp) {
    const qsizetype n = qsizetype(std::llround(seconds * rate));
    std::vector<std::int16_t> s(std::size_t(n), 0);
    const double k = (f1 - f0) / seconds;
    for (qsizetype i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        // The phase is the integral of the rising frequency f0 + k*t, hence the factor 0.5.
        const double phase = 2 * std::numbers::pi * (f0 * t + 0.5 * k * t * t);
        s[std::size_t(i)] = std::int16_t(std::lround(amp * 32767 * std::sin(phase)));
    }
    return s;
}

Alignment align(const std::vector<std::int16_t>& expected, const std::vector<std::int16_t>& actual,
                qsizetype from, qsizetype to, int maxLag) {
    // -2 lies below any correlation, so the first lag replaces it; on a tie the earlier lag stays.
    Alignment best{0, -2};
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (qsizetype i = from; i < to; ++i) {
            const qsizetype j = i + lag;
            const double x = expected[std::size_t(i)];
            // Lags may reach past either end of `actual`, which reads as silence there; `from` and
            // `to` must lie inside `expected`.
            const double y = (j >= 0 && j < qsizetype(actual.size())) ? actual[std::size_t(j)] : 0.0;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
        if (c > best.correlation)
            best = {lag, c};
    }
    return best;
}

}  // namespace orvelle::test
