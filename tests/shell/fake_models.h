#pragma once
// Stand-in models for the shell: a session that starts, runs and ends when the test says so.
#include "app/shell_models.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace shelltest {

class FakeModels : public pelmor::ShellModels {
public:
    // ---- state the test sets
    bool isRunning = false;
    QString lessonTitle;
    QString statusText = QStringLiteral("就绪");
    bool prefersWhisper = false;
    bool isOrganizing = false;
    bool ready = false;
    pelmor::WhisperEngine::State whisper;
    QString whisperText = QStringLiteral("Whisper：未检查");
    pelmor::RunFigures shown;
    // Where the file input is, while one is read.
    std::optional<FilePosition> position;
    // Saves outstanding (waiting, on their way or failed), and what they leave unsaved once tried again.
    bool outstanding = false;
    QStringList lost;
    // What saveAgain does; by default the saves land on the next turn of the event loop, as the writer's
    // word comes, leaving `lost` as it is.
    std::function<void(std::function<void()>)> onSaveAgain = [](std::function<void()> landed) {
        QTimer::singleShot(0, std::move(landed));
    };
    // Why the run cannot begin, as the real models would find it.
    std::optional<QString> refused;
    // What startFile and startMicrophone do; by default the session starts listening.
    std::function<void(Done)> onStart = [this](Done done) {
        begin();
        if (done) done();
    };
    // What finishSession does; by default it ends a running session and calls back at once.
    std::function<void(Done)> onFinish = [this](Done done) {
        if (isRunning) end();
        if (done) done();
    };

    // ---- what the shell did
    std::function<void()> onFileFinished;
    std::vector<QString> opened;
    struct FileStart {
        QString file, out;
        double speed = 0;
        QString titleAtStart;
        bool callbackInstalled = false;
    };
    std::optional<FileStart> fileStart;
    std::optional<bool> microphoneStart;
    int finishCalls = 0;
    int savedAgain = 0;
    int whisperPrepared = 0;

    // ---- session steps
    void begin() {
        isRunning = true;
        Q_EMIT runningChanged();
    }
    // Like the model: the session ends, then the unattended run's callback runs.
    void end() {
        isRunning = false;
        Q_EMIT runningChanged();
        if (onFileFinished) onFileFinished();
    }
    // A file start that gives up: the reason in the status, then the callback.
    void giveUp(const QString& reason) {
        statusText = reason;
        if (onFileFinished) onFileFinished();
    }

    bool running() const override { return isRunning; }
    QString title() const override { return lessonTitle; }
    void setTitle(const QString& t) override { lessonTitle = t; Q_EMIT titleChanged(); }
    QString status() const override { return statusText; }
    bool preferWhisper() const override { return prefersWhisper; }
    bool organizing() const override { return isOrganizing; }
    void setOnFileFinished(std::function<void()> c) override { onFileFinished = std::move(c); }
    void openLesson(const QString& folder) override { opened.push_back(folder); }
    void startFile(const QString& file, const QString& out, double speed, Done done) override {
        fileStart = FileStart{file, out, speed, lessonTitle, bool(onFileFinished)};
        onStart(std::move(done));
    }
    void startMicrophone(bool systemAudio, Done done) override {
        microphoneStart = systemAudio;
        onStart(std::move(done));
    }
    void finishSession(Done done) override {
        ++finishCalls;
        onFinish(std::move(done));
    }
    pelmor::RunFigures figures() const override { return shown; }
    std::optional<FilePosition> filePosition() const override { return position; }
    bool savesOutstanding() const override { return outstanding; }
    void saveAgain(QObject* context, std::function<void()> then) override {
        ++savedAgain;
        onSaveAgain([context = QPointer<QObject>(context), then = std::move(then)] {
            if (context) then();
        });
    }
    QStringList lostOnQuit() const override { return lost; }
    std::optional<QString> refusal(const pelmor::FileMode&) const override { return refused; }
    bool translatorReady() const override { return ready; }
    void prepareWhisper() override { ++whisperPrepared; }
    pelmor::WhisperEngine::State whisperState() const override { return whisper; }
    QString whisperStatus() const override { return whisperText; }
};

} // namespace shelltest
