#pragma once
// What the application shell (quit guard, unattended runs, main window) uses of the three models of
// the process: the lesson model, the translator and the Whisper engine. The program adapts the real
// models (LessonShellModels); tests stand in with their own.
#include "app/core/command_line.h"
#include "app/core/run_report.h"
#include "recognition/whisper_engine.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

namespace pelmor {

class ShellModels : public QObject {
    Q_OBJECT
public:
    // Runs once when a session operation has returned: done, refused or failed.
    using Done = std::function<void()>;

    using QObject::QObject;

    // ---- lesson
    virtual bool running() const = 0;
    // A start or a continuation is under way: the session it begins does not run yet.
    virtual bool starting() const { return false; }
    virtual QString title() const = 0;
    virtual void setTitle(const QString& title) = 0;
    virtual QString status() const = 0;
    virtual bool preferWhisper() const = 0;
    // Any card being organised.
    virtual bool organizing() const = 0;
    // Called when a file start gives up and at the end of every session.
    virtual void setOnFileFinished(std::function<void()> callback) = 0;
    virtual void openLesson(const QString& folder) = 0;
    virtual void startFile(const QString& file, const QString& out, double speed, Done done) = 0;
    virtual void startMicrophone(bool systemAudio, Done done) = 0;
    virtual void finishSession(Done done) = 0;
    // The report's figures of the moment, all but the memory.
    virtual RunFigures figures() const = 0;
    // Where the lesson's file input is: the seconds of the file read so far, of how many; nothing while
    // no file is being read (none was, or its input has stopped).
    struct FilePosition {
        double readSec = 0;
        double fileSec = 0;
    };
    virtual std::optional<FilePosition> filePosition() const { return std::nullopt; }
    // Calls `then` on the main thread (unless `context` is gone) once the lesson's writes given so far
    // have landed, so that the figures count what reached the disk.
    virtual void afterWrites(QObject* context, std::function<void()> then) {
        Q_UNUSED(context);
        then();
    }
    // Whether quitting now could lose what a save would still keep (a save waiting, on its way, or
    // failed); saveAgain() gives those saves to the disk once more and calls `then` on the main thread
    // (unless `context` is gone) once they landed, on a later turn of its event loop, never from inside
    // the call; lostOnQuit() names, one line each, what they left unsaved that quitting would lose.
    virtual bool savesOutstanding() const { return false; }
    virtual void saveAgain(QObject* context, std::function<void()> then) { QTimer::singleShot(0, context, std::move(then)); }
    virtual QStringList lostOnQuit() const { return {}; }
    // Why the unattended run cannot begin at all (its audio file, or the library root of a live run),
    // known before anything is made; nothing when it may begin.
    virtual std::optional<QString> refusal(const FileMode&) const { return std::nullopt; }

    // ---- translator and Whisper engine
    virtual bool translatorReady() const = 0;
    // Starts getting the Whisper model ready (fetched, then loaded) when the lesson model prefers Whisper
    // and that has not begun yet.
    virtual void prepareWhisper() = 0;
    virtual WhisperEngine::State whisperState() const = 0;
    virtual QString whisperStatus() const = 0;

Q_SIGNALS:
    void runningChanged();
    void titleChanged();
    void statusChanged();
};

class LessonModel;
class Translator;

// The shell's view of the real models.
class LessonShellModels final : public ShellModels {
    Q_OBJECT
public:
    LessonShellModels(LessonModel& model, Translator& translator, WhisperEngine& whisper, QObject* parent = nullptr);

    bool running() const override;
    bool starting() const override;
    QString title() const override;
    void setTitle(const QString& title) override;
    QString status() const override;
    bool preferWhisper() const override;
    bool organizing() const override;
    void setOnFileFinished(std::function<void()> callback) override;
    void openLesson(const QString& folder) override;
    void startFile(const QString& file, const QString& out, double speed, Done done) override;
    void startMicrophone(bool systemAudio, Done done) override;
    void finishSession(Done done) override;
    RunFigures figures() const override;
    std::optional<FilePosition> filePosition() const override;
    void afterWrites(QObject* context, std::function<void()> then) override;
    bool savesOutstanding() const override;
    void saveAgain(QObject* context, std::function<void()> then) override;
    QStringList lostOnQuit() const override;
    std::optional<QString> refusal(const FileMode& mode) const override;
    bool translatorReady() const override;
    void prepareWhisper() override;
    WhisperEngine::State whisperState() const override;
    QString whisperStatus() const override;

private:
    LessonModel& model_;
    Translator& translator_;
    WhisperEngine& whisper_;
};

} // namespace pelmor
