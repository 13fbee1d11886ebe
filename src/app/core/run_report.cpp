/*
 * Formats the figures of a run as the closing report and supplies the means to measure memory and
 * to write the bytes out. compose() only formats: it takes the memory from RunFigures instead of
 * measuring it, so the caller must fill that in first. Missing data does not stop the report,
 * since empty sample lists count as zero and an unreadable memory figure is -1.
 */
#include "app/core/run_report.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <locale.h>
#include <numeric>
#include <unistd.h>

namespace pelmor::RunReport {

namespace {

double mean(const std::vector<double>& values) {
    // Avoids dividing by zero; latencyLine() prints the sample count too, which tells "no samples"
    // from a true 0.00.
    if (values.empty()) return 0;
    return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

double maximum(const std::vector<double>& values) {
    if (values.empty()) return 0;
    return *std::max_element(values.begin(), values.end());
}

// "%.2f" (or "%.1f") exactly as the C library prints it (ties of the binary value round to even), with
// a point whatever locale the process runs in.
QString decimals(double value, int places) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // Large enough for any double: the greatest has 309 digits before the point.
    char buffer[512];
    // uselocale() changes the calling thread alone, and the previous locale is put back right
    // after printing. If the C locale could not be created, the current one is used.
    const locale_t previous = c ? uselocale(c) : locale_t(0);
    std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    if (c) uselocale(previous);
    return QString::fromLatin1(buffer);
}

QString twoDecimals(double value) { return decimals(value, 2); }

// A live run gets its heading even when a stop is recorded. For a stopped file run, a missing
// atSec means the lesson never started.
QString heading(const RunFigures& f, bool live) {
    if (live) return QStringLiteral("实时模式结束");
    if (!f.stopped) return QStringLiteral("文件模式完成");
    const RunFigures::Stop& stop = *f.stopped;
    QString head = QStringLiteral("文件模式被 ") + stop.signal + QStringLiteral(" 中止：");
    if (!stop.atSec) return head + QStringLiteral("课程没有开始");
    return head + QStringLiteral("文件读到第 %1 秒（共 %2 秒），课程留下 %3 句")
                      .arg(decimals(*stop.atSec, 1), decimals(stop.fileSec, 1))
                      .arg(f.sentences);
}

QString latencyLine(const QString& head, const std::vector<double>& values) {
    return head + QStringLiteral("平均 ") + twoDecimals(mean(values)) + QStringLiteral("s，最大 ") +
           twoDecimals(maximum(values)) + QStringLiteral("s，样本 ") + QString::number(values.size());
}

QString unsavedText(const RunFigures& f) {
    // Exact counts win over the bare flag; a count above zero is reported even when the flag is
    // not set.
    if (f.unsavedSentences > 0 || f.unsavedCards > 0)
        return QStringLiteral("；未保存：%1 句，%2 张卡").arg(f.unsavedSentences).arg(f.unsavedCards);
    return f.unsaved ? QStringLiteral("；有内容未保存") : QString();
}

} // namespace

QByteArray compose(const RunFigures& f, bool live) {
    // One entry per line, in printed order; the loop below adds the newlines.
    const QString lines[] = {
        QStringLiteral("=== ") + heading(f, live) + QStringLiteral(" ==="),
        QStringLiteral("输出目录：") + f.folder,
        QStringLiteral("句数：%1  卡片：%2（已整理 %3）").arg(f.sentences).arg(f.cards).arg(f.organised) + unsavedText(f) +
            (f.notBegun.isEmpty() ? QString() : QStringLiteral("；课程没有开始（") + f.notBegun + QStringLiteral("）")),
        latencyLine(QStringLiteral("翻译延迟（说完→中文）："), f.latency),
        latencyLine(QStringLiteral("端到端延迟（这句话音频结束→中文）："), f.e2e),
        QStringLiteral("识别器：") + f.recognizerInfo + QStringLiteral("；") + f.translatorStatus +
            QStringLiteral("；") + f.whisperStatus,
        QStringLiteral("内存：%1 MB").arg(f.memoryMiB),
    };
    QByteArray out;
    for (const QString& line : lines) out += line.toUtf8() + '\n';
    return out;
}

qint64 memoryMiB(const QByteArray& status) {
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("VmRSS:")) continue;
        // Cuts the six characters of "VmRSS:" and collapses tabs and padding, so "VmRSS:   204800
        // kB" splits into "204800" and "kB" and gives 200.
        const QList<QByteArray> parts = line.mid(6).simplified().split(' ');
        if (parts.size() != 2 || parts[1] != "kB") return -1;
        bool ok = false;
        const qint64 kib = parts[0].toLongLong(&ok);
        if (!ok || kib < 0) return -1;
        return kib / 1024; // bytes / 1,048,576 without the fraction
    }
    return -1;
}

qint64 memoryMiB() {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    // readAll() reads to the end of the file and does not rely on its size, which /proc gives as
    // 0.
    return memoryMiB(file.readAll());
}

void writeToStderr(const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may take only part of the bytes, so the loop goes on from where it stopped.
        const ssize_t n = ::write(STDERR_FILENO, p, size_t(left));
        if (n <= 0) return;
        p += n;
        left -= n;
    }
}

} // namespace pelmor::RunReport
