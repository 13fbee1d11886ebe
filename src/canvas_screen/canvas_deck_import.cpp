#include "canvas_screen/canvas_deck_import.h"

#include "records/background.h"
#include "canvas_screen/deck_importer.h"
#include "canvas_screen/sheet_parts.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"

#include "records/diag.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QScopeGuard>

#include <atomic>
#include <exception>
#include <memory>

namespace pelmor::CanvasDeckImport {

namespace {

// Lives as a child of the model for one import; when the model goes it tells the worker to stop.
class ImportRun : public QObject {
public:
    explicit ImportRun(QObject* parent) : QObject(parent), stop(std::make_shared<std::atomic_bool>(false)) {}
    ~ImportRun() override { stop->store(true); }
    std::shared_ptr<std::atomic_bool> stop;
};

std::optional<QString> writableFolder(const LessonModel& model) {
    if (model.readOnly() || !model.store()) return std::nullopt;
    return QDir(model.store()->folder()).absolutePath();
}

std::optional<Error> failureOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(QStringLiteral("DeckImporter"), 0, QString::fromUtf8(e.what()));
    }
}

} // namespace

void importPDF(LessonModel& model, const QString& pdfFile, Done done, Progress progress) {
    const auto folder = writableFolder(model);
    if (!folder) return done(DeckImporter::Failure::lessonChanged());
    // One deck per lesson: a second import is told so, not that the lesson changed.
    if (model.canvas().deck) return done(DeckImporter::Failure::alreadyImported());

    // Made and read on the main thread only; the worker just carries it back.
    struct MainSide {
        QPointer<LessonModel> model;
        QPointer<ImportRun> run;
        QString folder;
        Done done;
        Progress progress;
    };
    auto* run = new ImportRun(&model);
    // Another lesson, or this one read-only now: the preparation stops between two pages.
    for (auto changed : {&LessonModel::storeChanged, &LessonModel::readOnlyChanged})
        QObject::connect(&model, changed, run, [run, &model, folder = *folder] {
            if (writableFolder(model) != folder) run->stop->store(true);
        });
    const auto main =
        std::make_shared<const MainSide>(MainSide{&model, run, *folder, std::move(done), std::move(progress)});
    const auto stop = run->stop;

    // On the program's own pool, never Qt's shared one (painting waits on that one); a program quitting
    // cancels the token, which stops the preparation as the model going does.
    runInBackground(CancelToken(), [main, stop, pdfFile, folder = *folder](const CancelToken& quitting) {
        std::optional<DeckImporter::Prepared> prepared;
        std::exception_ptr failure;
        // Reported from the page threads, which may finish out of order: the count shown only grows.
        const auto shown = std::make_shared<std::atomic<int>>(0);
        const auto reportProgress = [main, shown](int pages, int total) {
            if (!main->progress) return;
            int seen = shown->load();
            do {
                if (seen >= pages) return;
            } while (!shown->compare_exchange_weak(seen, pages));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [main, shown, total] {
                    if (main->model && main->run) main->progress(shown->load(), total);
                },
                Qt::QueuedConnection);
        };
        try {
            prepared = DeckImporter::prepare(
                pdfFile, folder, [stop, quitting] { return stop->load() || quitting.isCancelled(); }, reportProgress);
        } catch (...) {
            failure = std::current_exception();
        }
        // Posted to the application, which outlives the pool's tasks; a staging folder whose result is
        // never delivered (the program is quitting) is removed by the next import into the lesson.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [main, prepared, failure] {
                if (main->run) main->run->deleteLater();
                if (!main->model) {
                    if (prepared) DeckImporter::discard(*prepared);
                    return;
                }
                if (failure) return main->done(failureOf(failure));
                // The same lesson must still be open and writable.
                if (writableFolder(*main->model) != main->folder) {
                    DeckImporter::discard(*prepared);
                    return main->done(DeckImporter::Failure::lessonChanged());
                }
                // Moved in and saved by the lesson writer, after the saves given before it; the canvas
                // shown takes the deck once it is in.
                const auto install = [prepared = *prepared, folder = main->folder](
                                         LessonCanvas canvas, const LessonCards::SnapshotSave& save) {
                    const auto staging = qScopeGuard([&] { DeckImporter::discard(prepared); });
                    return DeckImporter::install(prepared, folder, std::move(canvas), save);
                };
                try {
                    main->model->document().cards().installDeck(install, [main](std::exception_ptr failure) {
                        main->done(failure ? failureOf(failure) : std::nullopt);
                    });
                } catch (...) {
                    DeckImporter::discard(*prepared);
                    return main->done(failureOf(std::current_exception()));
                }
            },
            Qt::QueuedConnection);
    });
}

Tracker::Tracker(LessonModel& model) : QObject(&model), model_(model) {
    for (auto changed : {&LessonModel::storeChanged, &LessonModel::readOnlyChanged})
        connect(&model, changed, this, &Tracker::sweepStaleStaging);
    sweepStaleStaging();
}

void Tracker::sweepStaleStaging() {
    // The store's own state, not the model's published one (which follows the store a moment later):
    // only the holder of the lesson's lock may take a staging folder for stale.
    const LessonStore* store = model_.store();
    std::optional<QString> folder;
    if (store && store->holdsLock() && !store->readOnly() && !model_.readOnly())
        folder = QDir(store->folder()).absolutePath();
    if (folder == swept_) return;
    swept_ = folder;
    if (!folder) return;
    runInBackground(CancelToken(), [folder = *folder](const CancelToken& quitting) {
        DeckImporter::removeStaleStaging(folder, [&quitting] { return quitting.isCancelled(); });
    });
}

Tracker& Tracker::of(LessonModel& model) {
    if (auto* tracker = model.findChild<Tracker*>(QString(), Qt::FindDirectChildrenOnly)) return *tracker;
    return *new Tracker(model);
}

void Tracker::follow(QObject* receiver, Done done) { followers_.emplace_back(receiver, std::move(done)); }

void Tracker::unfollow(const QObject* receiver) {
    std::erase_if(followers_, [receiver](const auto& follower) { return follower.first == receiver; });
}

void Tracker::start(const QString& pdfFile, QObject* receiver, Done done) {
    follow(receiver, std::move(done));
    if (running_) return;
    running_ = true;
    progress_.reset();
    // Both run on the main thread, not at all once the model (and this child of it) is gone.
    importPDF(
        model_, pdfFile, [this](std::optional<Error> failure) { finished(failure); },
        [this](int pages, int total) {
            if (!running_) return;
            progress_ = std::make_pair(pages, total);
            Q_EMIT progressed(pages, total);
        });
}

void Tracker::finished(const std::optional<Error>& failure) {
    running_ = false;
    progress_.reset();
    std::vector<std::pair<QPointer<QObject>, Done>> followers;
    followers.swap(followers_);
    bool delivered = false;
    for (auto& [receiver, done] : followers) {
        if (!receiver || !done) continue;
        delivered = true;
        done(failure);
    }
    if (delivered || !failure) return;
    // No tab follows it any more: the refusal is still said, in whichever window is in front.
    diag("deck", QStringLiteral("the deck import was refused: ") + failure->description());
    QWidget* window = QApplication::activeWindow();
    if (!window) return;
    SheetParts::openAlert(QStringLiteral("无法导入讲义"), failure->description(), window);
}

} // namespace pelmor::CanvasDeckImport
