/*
 * Walks the RIFF chunks of a file into interleaved samples plus rate and channel count, or makes
 * the same structure from zeros. That structure is then sliced into PcmBuffer objects whose
 * lengths are counted in frames, one sample per channel. Unreadable or unsuitable files give
 * nullopt rather than a partly filled result.
 */
#pragma once
// Reads the 16-bit PCM WAV files the recognition tests and benchmark feed through the recogniser, and
// cuts them into capture-sized buffers.
#include "audio/pcm_buffer.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstring>
#include <optional>
#include <vector>

namespace pelmor::test {

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples; // interleaved
    // Divides by channels as well as rate: 32000 stereo samples at 16000 Hz last 1.0 s.
    double seconds() const { return channels > 0 && sampleRate > 0 ? double(samples.size()) / channels / sampleRate : 0; }
};

inline std::optional<WavAudio> readWav(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray all = f.readAll();
    if (all.size() < 12 || !all.startsWith("RIFF") || all.mid(8, 4) != "WAVE") return std::nullopt;
    // Little-endian: bytes 80 3E give 0x3E80, which is 16000.
    auto u16 = [&](qsizetype at) { return quint16(quint8(all[at]) | quint8(all[at + 1]) << 8); };
    auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    WavAudio out;
    int bits = 0;
    for (qsizetype at = 12; at + 8 <= all.size();) {
        const QByteArray id = all.mid(at, 4);
        const qsizetype size = qsizetype(u32(at + 4));
        const qsizetype body = at + 8;
        if (id == "fmt " && size >= 16) {
            out.channels = u16(body + 2);
            out.sampleRate = int(u32(body + 4));
            bits = u16(body + 14);
        } else if (id == "data") {
            // The declared size is capped at the bytes present, and halving drops an odd last
            // byte.
            const qsizetype n = std::min(size, all.size() - body) / 2;
            out.samples.resize(std::size_t(n));
            std::memcpy(out.samples.data(), all.constData() + body, std::size_t(n) * 2);
        }
        // Chunks are padded to even length, so a 5-byte body advances by 8 + 6.
        at = body + size + (size & 1);
    }
    // bits stays 0 without a usable fmt chunk, so that file is refused here too.
    if (bits != 16 || out.channels < 1 || out.sampleRate < 1) return std::nullopt;
    return out;
}

inline WavAudio silence(int sampleRate, double seconds) {
    WavAudio w;
    w.sampleRate = sampleRate;
    w.channels = 1;
    w.samples.assign(std::size_t(seconds * sampleRate), 0);
    return w;
}

// Consecutive int16 buffers of about `seconds` each.
inline std::vector<PcmBufferPtr> buffersOf(const WavAudio& w, double seconds) {
    std::vector<PcmBufferPtr> out;
    const AudioFormat format{double(w.sampleRate), w.channels, SampleType::Int16, true};
    const std::size_t frames = std::size_t(seconds * w.sampleRate);
    const std::size_t total = w.samples.size() / std::size_t(w.channels);
    for (std::size_t at = 0; at < total; at += frames) {
        // The last buffer may be shorter: 2500 frames cut by 1000 give 1000, 1000 and 500.
        const std::size_t n = std::min(frames, total - at);
        auto b = PcmBuffer::zeroed(format, std::int64_t(n));
        std::memcpy(b->int16Data(0), w.samples.data() + at * std::size_t(w.channels), n * std::size_t(w.channels) * 2);
        out.push_back(b);
    }
    return out;
}

} // namespace pelmor::test
