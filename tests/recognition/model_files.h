#pragma once
// Model files built in a test: a safetensors file from its header and data, a zip of stored entries as
// torch.save writes it, and writing bytes into a temporary folder.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::test {

inline std::string safetensors(const std::string& header, const std::string& data) {
    std::string h = header;
    while (h.size() % 8) h.push_back(' ');
    std::string out(8, '\0');
    std::uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = char((n >> (8 * i)) & 0xff);
    return out + h + data;
}

// A zip of stored entries (CRCs are not checked by the reader).
inline std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, directory;
    const auto le = [](std::string& s, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    };
    for (const auto& [name, data] : entries) {
        const std::size_t offset = out.size();
        le(out, 0x04034b50, 4); le(out, 20, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 4); le(out, 0, 4);
        le(out, data.size(), 4); le(out, data.size(), 4); le(out, name.size(), 2); le(out, 0, 2);
        out += name + data;
        le(directory, 0x02014b50, 4); le(directory, 20, 2); le(directory, 20, 2); le(directory, 0, 2); le(directory, 0, 2);
        le(directory, 0, 4); le(directory, 0, 4); le(directory, data.size(), 4); le(directory, data.size(), 4);
        le(directory, name.size(), 2); le(directory, 0, 2); le(directory, 0, 2); le(directory, 0, 2); le(directory, 0, 2);
        le(directory, 0, 4); le(directory, offset, 4);
        directory += name;
    }
    const std::size_t at = out.size();
    out += directory;
    le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, entries.size(), 2); le(out, entries.size(), 2);
    le(out, directory.size(), 4); le(out, at, 4); le(out, 0, 2);
    return out;
}

inline std::string writeTemp(const QTemporaryDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.path().toStdString() + "/" + name;
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.data(), qint64(bytes.size()));
    return path;
}

} // namespace pelmor::test
