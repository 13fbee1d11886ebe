#pragma once
// A zip archive of stored (uncompressed) entries, as torch.save writes a checkpoint; CRCs are left 0,
// which the checkpoint reader does not check. Shared by the model reader tests and the fuzz harness.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::test {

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

} // namespace pelmor::test
