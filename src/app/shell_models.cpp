#include "app/shell_models.h"

#include "recognition/translator.h"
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
QString LessonShellModels::title() const { return model_.title(); }
void LessonShellModels::setTitle(const QString& title) { model_.setTitle(title); }
QString LessonShellModels::status() const { return model_.status(); }
bool LessonShellModels::preferWhisper() const { return model_.preferWhisper(); }
bool LessonShellModels::organizing() const { return !model_.organizing().isEmpty(); }
void LessonShellModels::setOnFileFinished(std::function<void()> callback) { model_.onFileFinished = std::move(callback); }
void LessonShellModels::openLesson(const QString& folder) { model_.openLesson(folder); }

void LessonShellModels::startFile(const QString& file, const QString& out, double speed, Done done) {
    model_.startFile(file, out, speed, std::move(done));
}

void LessonShellModels::startMicrophone(bool systemAudio, Done done) {
    model_.startMicrophone(systemAudio, std::move(done));
}

void LessonShellModels::finishSession(Done done) { model_.finishSession(std::move(done)); }

RunFigures LessonShellModels::figures() const {
    RunFigures f;
    if (const LessonStore* store = model_.store()) f.folder = store->folder();
    f.sentences = qint64(model_.chunks().size());
    const auto& cards = model_.canvas().cards;
    f.cards = qint64(cards.size());
    f.organised = qint64(std::count_if(cards.begin(), cards.end(), [](const NoteCard& c) { return !c.isRaw; }));
    f.latency = model_.latencyLog();
    f.e2e = model_.e2eLog();
    f.recognizerInfo = model_.recognizerInfo();
    f.translatorStatus = translator_.status();
    f.whisperStatus = whisper_.status();
    return f;
}

bool LessonShellModels::translatorReady() const { return translator_.ready(); }
WhisperEngine::State LessonShellModels::whisperState() const { return whisper_.state(); }
QString LessonShellModels::whisperStatus() const { return whisper_.status(); }

} // namespace pelmor
