#pragma once
// Model files built in a test: a safetensors file from its header and data, and writing bytes into a
// temporary folder (a zip of stored entries, as torch.save writes it, is in stored_zip.h).
#include "stored_zip.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pelmor::test {

inline std::string safetensors(const std::string& header, const std::string& data) {
    std::string h = header;
    while (h.size() % 8) h.push_back(' ');
    std::string out(8, '\0');
    std::uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = char((n >> (8 * i)) & 0xff);
    return out + h + data;
}

inline std::string writeTemp(const QTemporaryDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.path().toStdString() + "/" + name;
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.data(), qint64(bytes.size()));
    return path;
}

} // namespace pelmor::test
