/*
 * Fills a map of named float tensors with normal draws from the caller's generator and lays them
 * out as one file: header length, JSON header, then raw values. The tensor helpers all go through
 * random(), so the same seed gives the same weights only if the calls keep their order. Callers
 * may alter the drawn values in the map before write(), which reads them as they then stand.
 */
#pragma once
// Models of random weights at the real sizes, for the live-lesson check (no real weights can be had
// offline): named tensors of normal values written as a safetensors file of fp32, in the hub layout's
// tensor names, and the files beside them.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pelmor::live {

// False on a failed open, a short write or a failed flush; whatever the path held before is
// truncated on opening.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

class RandomWeights {
public:
    explicit RandomWeights(std::mt19937& rng) : rng_(rng) {}

    std::map<std::string, Tensor> tensors;

    // A name used twice keeps only the later tensor, though both have advanced the generator.
    void random(const std::string& name, std::vector<std::int64_t> shape, float scale, float mean = 0) {
        std::int64_t n = 1;
        for (auto x : shape) n *= x;
        Tensor t{std::move(shape), std::vector<float>(std::size_t(n))};
        for (float& v : t.values) v = mean + scale * normal_(rng_);
        tensors[name] = std::move(t);
    }
    void linear(const std::string& name, std::int64_t out, std::int64_t in, bool bias) {
        // Scaling by 1/sqrt(in) keeps the outputs at about the size of the inputs: for in = 512
        // the scale is about 0.044.
        random(name + ".weight", {out, in}, 1.0f / std::sqrt(float(in)));
        if (bias) random(name + ".bias", {out}, 0.02f);
    }
    void norm(const std::string& name, std::int64_t d) {
        random(name + ".weight", {d}, 0.1f, 1.0f);
        random(name + ".bias", {d}, 0.1f);
    }
    void attention(const std::string& prefix, std::int64_t d, bool keyBias) {
        linear(prefix + ".q_proj", d, d, true);
        linear(prefix + ".k_proj", d, d, keyBias);
        linear(prefix + ".v_proj", d, d, true);
        linear(prefix + ".out_proj", d, d, true);
    }

    // Exits with the reason when the file cannot be written.
    void write(const QString& path) const {
        QJsonObject header;
        std::int64_t offset = 0;
        // Offsets count from the end of the header. A first tensor of two floats gets [0, 8] and
        // the next starts at 8, so the values below must follow in this same map order.
        for (const auto& [name, t] : tensors) {
            QJsonArray shape;
            for (auto d : t.shape) shape.append(qint64(d));
            const std::int64_t bytes = std::int64_t(t.values.size() * sizeof(float));
            header.insert(QString::fromStdString(name),
                          QJsonObject{{"dtype", "F32"}, {"shape", shape}, {"data_offsets", QJsonArray{qint64(offset), qint64(offset + bytes)}}});
            offset += bytes;
        }
        header.insert(QStringLiteral("__metadata__"), QJsonObject{{"format", "pt"}});
        // Trailing spaces are valid JSON; they bring the values to a multiple of 8 bytes in the
        // file.
        QByteArray h = QJsonDocument(header).toJson(QJsonDocument::Compact);
        while (h.size() % 8) h += ' ';
        QFile f(path);
        const std::uint64_t length = std::uint64_t(h.size()); // little-endian on every machine this runs on
        bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                  f.write(reinterpret_cast<const char*>(&length), 8) == 8 && f.write(h) == h.size();
        for (const auto& [name, t] : tensors)
            ok = ok && f.write(reinterpret_cast<const char*>(t.values.data()), qint64(t.values.size() * sizeof(float))) ==
                           qint64(t.values.size() * sizeof(float));
        if (!ok || !f.flush()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
    }

private:
    std::mt19937& rng_;
    std::normal_distribution<float> normal_{0.0f, 1.0f};
};

} // namespace pelmor::live
