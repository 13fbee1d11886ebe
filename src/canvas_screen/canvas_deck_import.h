#pragma once
// The canvas tab's slide-deck import over the lesson model: refused unless a writable lesson without a
// deck is open; the PDF is prepared on a worker thread; back on the main thread the staged deck is
// installed only when the same lesson is still open and writable, and the model's canvas is replaced.
// The staging folder is removed whatever the outcome. The canvas tab runs it for a chosen or dropped PDF.
#include "records/error.h"

#include <QString>

#include <functional>
#include <optional>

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

} // namespace CanvasDeckImport

} // namespace pelmor
