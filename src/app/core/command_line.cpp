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
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (!c) return std::nullopt;
    const char* begin = bytes.constData();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, c);
    // An embedded NUL ends the parse early and so counts as a trailing character.
    if (end != begin + bytes.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

QString absolutePath(const QString& text) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

namespace {

// The word after the first occurrence of `option`; nothing when absent or last.
std::optional<QString> firstValue(const QStringList& arguments, const QString& option) {
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size()) return std::nullopt;
    return arguments[at + 1];
}

} // namespace

ModelOptions modelOptions(const QStringList& arguments) {
    ModelOptions out;
    if (auto v = firstValue(arguments, QStringLiteral("--engine"))) out.engineOverride = *v == u"whisper";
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
            system = next && *next == u"system";
        } else if (word == u"--open") {
            open = next;
        } else {
            continue; // an unrecognised word is skipped alone
        }
        ++i; // a recognised option swallows the next word, whatever it is
    }

    FileMode mode;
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
        mode.speed = speed < 0.5 ? 0.5 : speed;
        mode.title = oneLine(title);
        return mode;
    }
    return std::nullopt;
}

std::optional<QString> unusablePath(const QList<QByteArray>& rawArguments) {
    for (qsizetype i = 1; i + 1 < rawArguments.size(); ++i) {
        const QByteArray& word = rawArguments[i];
        if (word != "--file" && word != "--out" && word != "--open") continue;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(rawArguments[i + 1]);
        if (utf8.hasError()) return text;
    }
    return std::nullopt;
}

} // namespace pelmor
