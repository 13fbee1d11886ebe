/*
 * Reads the argument list in independent passes, none of which changes it. parseArgs() first
 * collects the words of its options and picks the run only after the last one, so the order of
 * different options does not decide which run wins. Numbers go through number() and the paths of a
 * run through absolutePath(), which depends on the current folder at the time of the call.
 * unusablePath() works on the raw bytes, because in a QString the invalid sequences would already
 * be replaced.
 */
#include "app/core/command_line.h"

#include "records/text.h"

#include <QDir>
#include <QStringDecoder>

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace pelmor {

namespace CommandLine {

std::optional<double> number(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // strtod skips leading white space itself; the whole argument must be the number.
    if (bytes.isEmpty() || std::isspace(static_cast<unsigned char>(bytes.front()))) return std::nullopt;
    // Created on the first call and kept for the life of the process. With it "1.5" parses the
    // same where the user's locale writes a decimal comma.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (!c) return std::nullopt;
    const char* begin = bytes.constData();
    char* end = nullptr;
    // strtod_l stops at the first character it cannot use: "4x" leaves end on the x and is
    // refused, while "1e3" is used up and gives 1000.
    const double value = strtod_l(begin, &end, c);
    // An embedded NUL ends the parse early and so counts as a trailing character.
    if (end != begin + bytes.size()) return std::nullopt;
    // "1e999" overflows to infinity and is refused here, as are "inf" and "nan".
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

QString absolutePath(const QString& text) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

namespace {

// The word after the first occurrence of `option`; nothing when absent or last.
std::optional<QString> firstValue(const QStringList& arguments, const QString& option) {
    // The next word is returned even if it looks like an option: "--pause-at --live" yields
    // "--live", which number() then refuses.
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size()) return std::nullopt;
    return arguments[at + 1];
}

} // namespace

ModelOptions modelOptions(const QStringList& arguments) {
    ModelOptions out;
    // Any value but "whisper" gives false; the override stays unset only when the option is absent
    // or the last word.
    if (auto v = firstValue(arguments, QStringLiteral("--engine"))) out.engineOverride = *v == u"whisper";
    // A bad number leaves this unset, the same as no option at all.
    if (auto v = firstValue(arguments, QStringLiteral("--pause-at"))) out.filePauseAt = number(*v);
    if (auto v = firstValue(arguments, QStringLiteral("--pause-for"))) out.filePauseFor = number(*v).value_or(0);
    return out;
}

} // namespace CommandLine

std::optional<FileMode> parseArgs(const QStringList& arguments) {
    if (arguments.size() < 2) return std::nullopt;

    std::optional<QString> file, out, open;
    double speed = 1, duration = 0;
    QString title;
    bool live = false, system = false;

    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        // Empty when the option ends the list. Assigning it then clears an earlier value: "--file
        // a --out b --file" leaves file unset, and no run is built.
        const std::optional<QString> next = hasNext ? std::optional<QString>(arguments[i + 1]) : std::nullopt;
        if (word == u"--file") {
            file = next;
        } else if (word == u"--out") {
            out = next;
        } else if (word == u"--speed") {
            speed = next ? CommandLine::number(*next).value_or(1) : 1;
        } else if (word == u"--title") {
            title = next.value_or(QString());
        } else if (word == u"--duration") {
            duration = next ? CommandLine::number(*next).value_or(0) : 0;
        } else if (word == u"--live") {
            live = true;
            // Worked out anew at each "--live", so "--live system --live mic" ends as a microphone
            // run; so does any other word or none.
            system = next && *next == u"system";
        } else if (word == u"--open") {
            open = next;
        } else {
            // Skips the extra ++i below, so the word after an unknown one is still read as a
            // possible option.
            continue; // an unrecognised word is skipped alone
        }
        // "--file --out x" makes "--out" the file name and then skips x on its own, leaving out
        // unset.
        ++i; // a recognised option swallows the next word, whatever it is
    }

    FileMode mode;
    // The tests below set the precedence: open, then live, then file. Each run fills only its own
    // fields and the rest keep their defaults.
    if (open) {
        mode.open = CommandLine::absolutePath(*open);
        return mode;
    }
    if (live) {
        mode.title = oneLine(title);
        mode.duration = duration;
        mode.system = system;
        return mode;
    }
    if (file && out) {
        mode.input = CommandLine::absolutePath(*file);
        mode.out = CommandLine::absolutePath(*out);
        // Zero and negative speeds also become 0.5; there is no upper limit.
        mode.speed = speed < 0.5 ? 0.5 : speed;
        mode.title = oneLine(title);
        return mode;
    }
    return std::nullopt;
}

bool wantsHelp(const QStringList& arguments) {
    // Has to list each option that takes a value in parseArgs() and modelOptions(). One left out
    // would let its value count as a request for help.
    static const QStringList takesValue{QStringLiteral("--file"),  QStringLiteral("--out"),      QStringLiteral("--speed"),
                                        QStringLiteral("--title"), QStringLiteral("--duration"), QStringLiteral("--live"),
                                        QStringLiteral("--open"),  QStringLiteral("--engine"),   QStringLiteral("--pause-at"),
                                        QStringLiteral("--pause-for")};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        if (word == u"--help" || word == u"-h") return true;
        // "-key value" overrides a setting for the run; its value is never an option.
        const bool setting = word.size() > 1 && word[0] == u'-' && word[1] != u'-';
        // Steps over the value, so neither "--title -h" nor "-muted --help" asks for help. A lone
        // "-" is no setting and swallows nothing.
        if (setting || takesValue.contains(word)) ++i;
    }
    return false;
}

QString usage() {
    return QStringLiteral(
        "Usage:\n"
        "  pelmor                                                          open the main window\n"
        "  pelmor --file lecture.wav --out lesson-folder [--speed 4] [--title 标题]\n"
        "                                                                  replay a file as a lesson, then quit\n"
        "  pelmor --live mic|system [--duration 600] [--title 标题]         listen live (system: the computer's own sound)\n"
        "  pelmor --open lesson-folder                                     open a stored lesson\n"
        "  pelmor --help | -h                                              print this text\n"
        "\n"
        "--open wins over the other runs, then --live; a file run needs both --file and --out, and its\n"
        "speed is at least 0.5. --engine whisper|system, --pause-at <s> and --pause-for <s> tune the\n"
        "recogniser and the file input. File and live runs print their transcript lines and a seven-line\n"
        "report on standard error; a file run exits with 1 when its lesson could not start. Without a\n"
        "display these runs use Qt's offscreen platform by themselves.\n"
        "\n"
        "Launch arguments of the form -key value (for example -dataRoot /tmp/lessons, -muted 1,\n"
        "-translationEndpoint http://127.0.0.1:5000) override a setting for this run only and are never\n"
        "stored. Settings live in ~/.config/Pelmora/Pelmora.conf; lessons are stored under the library\n"
        "root: $PELMOR_DATA_ROOT, else the setting dataRoot, else ~/Documents/Pelmora.\n");
}

std::optional<QString> unusablePath(const QList<QByteArray>& rawArguments) {
    for (qsizetype i = 1; i + 1 < rawArguments.size(); ++i) {
        const QByteArray& word = rawArguments[i];
        if (word != "--file" && word != "--out" && word != "--open") continue;
        // A new decoder for each path, so no error carries over from an earlier one.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(rawArguments[i + 1]);
        // Decoding happens when the result is stored in the QString above, so the error flag means
        // something only from here on.
        if (utf8.hasError()) return text;
    }
    return std::nullopt;
}

} // namespace pelmor
