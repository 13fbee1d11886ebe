/*
 * Adapts the lesson model, translator and Whisper engine to the narrow interface the shell works
 * with. Most calls are passed straight on, and the model's change signals are re-emitted as the
 * shell's own. The real work is in figures(), which compares what the lesson's files hold with
 * what is in memory. For that comparison to be meaningful, callers wait through afterWrites()
 * first. The three models are held by reference and must outlive this object.
 */
#include "app/shell_models.h"

#include "audio/decoded_copy.h"
#include "recognition/translator.h"
#include "records/codec.h"
#include "records/lesson_store.h"
#include "records/library_root.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"

#include <algorithm>

namespace pelmor {

LessonShellModels::LessonShellModels(LessonModel& model, Translator& translator, WhisperEngine& whisper, QObject* parent)
    : ShellModels(parent), model_(model), translator_(translator), whisper_(whisper) {
    connect(&model_, &LessonModel::runningChanged, this, &ShellModels::runningChanged);
    connect(&model_, &LessonModel::titleChanged, this, &ShellModels::titleChanged);
    connect(&model_, &LessonModel::statusChanged, this, &ShellModels::statusChanged);
}

bool LessonShellModels::running() const { return model_.running(); }
// A busy session machine counts as a start only while the model is not running; once it runs,
// running() alone reports the session.
bool LessonShellModels::starting() const { return !model_.running() && model_.sessionMachine().busy(); }
QString LessonShellModels::title() const { return model_.title(); }
void LessonShellModels::setTitle(const QString& title) { model_.setTitle(title); }
QString LessonShellModels::status() const { return model_.status(); }
bool LessonShellModels::preferWhisper() const { return model_.preferWhisper(); }
bool LessonShellModels::organizing() const { return !model_.organizing().isEmpty(); }
// The model has one slot for this callback, so setting it replaces the one before.
void LessonShellModels::setOnFileFinished(std::function<void()> callback) { model_.onFileFinished = std::move(callback); }
void LessonShellModels::openLesson(const QString& folder) { model_.openLesson(folder); }

void LessonShellModels::startFile(const QString& file, const QString& out, double speed, Done done) {
    model_.startFile(file, out, speed, std::move(done));
}

void LessonShellModels::startMicrophone(bool systemAudio, Done done) {
    model_.startMicrophone(systemAudio, std::move(done));
}

void LessonShellModels::finishSession(Done done) { model_.finishSession(std::move(done)); }

// A file run depends on its audio and a live run on the library root; a run that only opens a
// lesson is not refused here. The file kind must carry an input, which is dereferenced unchecked.
std::optional<QString> LessonShellModels::refusal(const FileMode& mode) const {
    switch (mode.kind()) {
    case FileMode::Kind::file: return DecodedCopy::whyNotAudio(*mode.input);
    case FileMode::Kind::live: return libraryRootProblem(LessonStore::root(model_.settings()));
    case FileMode::Kind::open: break;
    }
    return std::nullopt;
}

namespace {

// Raw cards are left out: of three cards with one raw, two count as organised.
qint64 organisedIn(const std::vector<NoteCard>& cards) {
    return qint64(std::count_if(cards.begin(), cards.end(), [](const NoteCard& c) { return !c.isRaw; }));
}

// The sentences and cards the lesson's files hold, read back as the next opening would read them.
void countStored(const QString& folder, RunFigures& f) {
    // The transcript is read before the canvas, so if reading the canvas throws, the sentence
    // count is already set and only the card figures stay as they were.
    try {
        const auto transcript = LessonStore::readIfExists(folder + QStringLiteral("/transcript.jsonl"));
        // Chunks are folded before counting, so the figure is the number of folded chunks and not
        // of lines in the file.
        if (transcript) f.sentences = qint64(LessonStore::foldChunks(decodeLines<Chunk>(*transcript)).size());
        const auto canvasBytes = LessonStore::readIfExists(folder + QStringLiteral("/canvas.json"));
        // A missing canvas file and one that does not decode are treated alike: the card figures
        // are left untouched.
        if (const auto canvas = canvasBytes ? decodeLine<LessonCanvas>(*canvasBytes) : std::nullopt) {
            f.cards = qint64(canvas->cards.size());
            f.organised = organisedIn(canvas->cards);
        }
    } catch (const LessonStore::ReadError&) {
        // Counted as not stored.
    }
}

} // namespace

// With a store the counts come from its files, without one from memory. In the second case both
// sides of the subtraction below are equal, so only the model's warning can mark something as
// unsaved.
RunFigures LessonShellModels::figures() const {
    RunFigures f;
    const qint64 sentences = qint64(model_.chunks().size());
    const auto& cards = model_.canvas().cards;
    if (const LessonStore* store = model_.store()) {
        // Counted after the writes given landed (afterWrites): what reached the disk.
        f.folder = store->folder();
        countStored(f.folder, f);
    } else {
        f.sentences = sentences;
        f.cards = qint64(cards.size());
        f.organised = organisedIn(cards);
    }
    // Memory minus disk, never below zero: 12 sentences in memory and 10 stored give 2 unsaved,
    // while 10 in memory and 12 stored give 0.
    f.unsavedSentences = std::max<qint64>(0, sentences - f.sentences);
    f.unsavedCards = std::max<qint64>(0, qint64(cards.size()) - f.cards);
    // The warning is needed beside the counts, because a change that leaves the number of cards
    // the same does not show in them.
    f.unsaved = f.unsavedSentences > 0 || f.unsavedCards > 0 || model_.unsavedWarning().has_value();
    f.latency = model_.latencyLog();
    f.e2e = model_.e2eLog();
    f.recognizerInfo = model_.recognizerInfo();
    f.translatorStatus = translator_.status();
    f.whisperStatus = whisper_.status();
    return f;
}

std::optional<ShellModels::FilePosition> LessonShellModels::filePosition() const {
    const double length = model_.audio().fileDuration();
    // Written as a negated comparison so that a NaN length is turned away along with zero and
    // negative ones.
    if (!(length > 0)) return std::nullopt;
    return FilePosition{model_.audio().fedSec(), length};
}

void LessonShellModels::afterWrites(QObject* context, std::function<void()> then) {
    // Flushed before waiting, so that a canvas save still pending is among the writes waited for.
    model_.flushCanvasSave();
    model_.document().cards().whenWritesLand(context, std::move(then));
}

bool LessonShellModels::savesOutstanding() const { return model_.savesOutstanding(); }
void LessonShellModels::saveAgain(QObject* context, std::function<void()> then) { model_.saveAgain(context, std::move(then)); }
QStringList LessonShellModels::lostOnQuit() const { return model_.lostOnQuit(); }

bool LessonShellModels::translatorReady() const { return translator_.ready(); }

void LessonShellModels::prepareWhisper() {
    // Repeated calls do nothing once the engine is preparing or has left its idle state, and
    // nothing is prepared while the model does not prefer Whisper.
    if (model_.preferWhisper() && !whisper_.isPreparing() && whisper_.state().kind == WhisperEngine::State::Kind::idle)
        whisper_.prepare();
}
WhisperEngine::State LessonShellModels::whisperState() const { return whisper_.state(); }
QString LessonShellModels::whisperStatus() const { return whisper_.status(); }

} // namespace pelmor
