#pragma once
// The decoders the fuzz harness drives, one target per kind of outside data.
#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace pelmorfuzz {

struct Target {
    const char* name; // also the corpus folder of its seeds
    std::function<void(const QByteArray&)> run;
    const char* dictionary = nullptr; // in tests/fuzz/dict/
    // Writes the target's seeds into a folder, for a target whose seeds the program makes.
    std::function<void(const QString& folder)> seeds = {};
};

const std::vector<Target>& targets();
const Target* find(const QString& name);

// A property of a decoder broke: the input is kept and the run ends (defined by the harness).
[[noreturn]] void finding(const char* what);

} // namespace pelmorfuzz
