#pragma once
// The program's command-line options. Two readers look at the same argument list (program path
// first) without knowing of each other:
//  - the model options "--engine", "--pause-at", "--pause-for", each counted at its first occurrence
//    anywhere in the list (also as the value of another option);
//  - parseArgs(), which turns "--file", "--out", "--speed", "--title", "--duration", "--live" and
//    "--open" into at most one unattended run; each of these swallows the word after it and counts
//    at its last occurrence.
// Nothing here reports anything: an unknown word is skipped, a bad value falls back to a default.
#include <QString>
#include <QStringList>

#include <optional>

namespace pelmor {

namespace CommandLine {

// The whole text as a finite number in the C locale; nothing for an empty text, leading white
// space, trailing characters, infinities and not-a-number.
std::optional<double> number(const QString& text);

// An argument path as an absolute, cleaned file-system path (relative to the current folder).
QString absolutePath(const QString& text);

struct ModelOptions {
    std::optional<bool> engineOverride; // true: Whisper; false: the platform recogniser
    std::optional<double> filePauseAt;  // seconds of the audio file
    double filePauseFor = 0;            // seconds
    bool operator==(const ModelOptions&) const = default;
};

ModelOptions modelOptions(const QStringList& arguments);

} // namespace CommandLine

// The unattended run chosen on the command line. Only three shapes are ever built: an open run
// (`open` set), a live run (no input) and a file run (input and out set).
struct FileMode {
    std::optional<QString> input; // absolute path of the audio file
    std::optional<QString> out;   // absolute path of the lesson folder to write
    double speed = 1;
    QString title;
    double duration = 0;          // seconds; 0: no limit
    std::optional<QString> open;  // absolute path of a lesson folder to open
    bool system = false;          // live run from the computer's own sound output

    enum class Kind { open, live, file };
    Kind kind() const { return open ? Kind::open : input ? Kind::file : Kind::live; }
    bool operator==(const FileMode&) const = default;
};

// Nothing for a normal start. The title is one line: its line breaks become spaces.
std::optional<FileMode> parseArgs(const QStringList& arguments);

// "--help" or "-h" as a word of its own, not as the value of an option or of a "-key value" setting.
bool wantsHelp(const QStringList& arguments);
// What "--help" prints: the program's command-line use, ending in a newline.
QString usage();

// The command line as the process got it (program path first): the first path given to "--file",
// "--out" or "--open" whose bytes are not valid UTF-8, as text (with replacement characters). Such a
// path cannot be kept as it is, so the run refuses it rather than use another path.
std::optional<QString> unusablePath(const QList<QByteArray>& rawArguments);

} // namespace pelmor
