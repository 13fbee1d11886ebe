#pragma once
// The canvas tab's slide-deck import over the lesson model: refused unless a writable lesson without a
// deck is open; the PDF is prepared on a worker thread; back on the main thread the staged deck is
// installed only when the same lesson is still open and writable, and the model's canvas is replaced.
// The staging folder is removed whatever the outcome. The canvas tab runs it for a chosen or dropped PDF.
#include "records/error.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

class LessonModel;

namespace CanvasDeckImport {

// Runs once on the main thread with the failure (none on success); not at all when the model is gone
// by then. A preparation still running when the model goes is stopped between two pages and its
// staging removed, so an import never keeps the program from quitting for long.
using Done = std::function<void(std::optional<Error>)>;

// Pages made so far and the page count, on the main thread while the preparation runs (and the model
// lives); some reports may be skipped, the last one of a finished preparation is not.
using Progress = std::function<void(int done, int total)>;

void importPDF(LessonModel& model, const QString& pdfFile, Done done, Progress progress = {});

// The deck import of a model's lessons as the canvas tabs see it. The host window may make a new tab
// while an import runs (on a change of lesson, say), or show the model in more than one window: at
// most one import runs per model, every tab that follows it shows it running with its progress, and
// its outcome reaches every tab still following it when it ends, or the active window when none is.
// Whenever a lesson of the model is opened writable (its lock held), the staging folders an import
// killed with the program left there are removed, off the main thread.
class Tracker : public QObject {
    Q_OBJECT
public:
    // The model's own, made as a child of it on first use.
    static Tracker& of(LessonModel& model);

    bool running() const { return running_; }
    // Pages made so far and the page count, once the running import reported them.
    std::optional<std::pair<int, int>> progress() const { return progress_; }

    // Starts importing `pdfFile` as importPDF() does, `receiver` following it with `done`; when one
    // runs already, `receiver` follows that one instead.
    void start(const QString& pdfFile, QObject* receiver, Done done);
    // `done` gets the running import's outcome while `receiver` lives.
    void follow(QObject* receiver, Done done);
    // `receiver` no longer hears the outcome (a tab retired while its replacement follows the import).
    void unfollow(const QObject* receiver);

Q_SIGNALS:
    void progressed(int done, int total);

private:
    explicit Tracker(LessonModel& model);
    void finished(const std::optional<Error>& failure);
    void sweepStaleStaging();

    LessonModel& model_;
    std::optional<QString> swept_; // the writable lesson folder last swept
    bool running_ = false;
    std::optional<std::pair<int, int>> progress_;
    std::vector<std::pair<QPointer<QObject>, Done>> followers_;
};

} // namespace CanvasDeckImport

} // namespace pelmor
