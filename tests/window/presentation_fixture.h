#pragma once
// The window's coordinator over a real lesson model: a temporary settings file, a translator that
// never translates, recogniser engines that hear nothing, a microphone permission the test answers,
// and the fake Claude server for organising.
#include "window/lesson_presentation.h"

#include "../assistant/fake_claude.h"
#include "assistant/claude_gate.h"
#include "assistant/organizer.h"
#include "recognition/recognizer_engine.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "lesson_writes.h"
#include "session/lesson_model.h"

#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmor {

namespace presentationtest {

// A reorganise proposal waiting for review, as the organiser leaves one.
inline void setProposal(LessonModel& m, std::optional<LessonModel::ReorganizeProposal> p) {
    if (p)
        m.cardOrganizer().propose(*p);
    else
        m.clearReorganizeProposal();
}

// Through the claims of organising done outside the model.
inline void setOrganizing(LessonModel& m, const LessonModel::IdSet& ids) {
    for (const QUuid& id : LessonModel::IdSet(m.organizing()))
        if (!ids.contains(id)) m.releaseOrganizing(id);
    for (const QUuid& id : ids) m.claimOrganizing(id);
}

using testsupport::waitUntil;
namespace claude = pelmor::testing;

inline constexpr char kKey[] = "sk-ant-test-window";

// Answers every question at once; never translates.
class QuietTranslationService : public TranslationService {
public:
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::installed);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override { return nullptr; }
};

// A recogniser that hears nothing.
class DeafEngine final : public RecognizerEngine {
public:
    void start() override {}
    void stop(std::function<void()> done) override { done(); }
    void append(const PcmBufferPtr&) override {}
    double speed() const override { return speed_; }
    void setSpeed(double speed) override { speed_ = speed; }
    QString localeDescription() const override { return QStringLiteral("en-US（测试）"); }

private:
    double speed_ = 1;
};

inline Chunk sentence(double start, double end, const QString& en) {
    Chunk c;
    c.id = newUuid();
    c.startSec = start;
    c.endSec = end;
    c.en = en;
    return c;
}

using claude::organisedAnswer;
using claude::requestText;

inline claude::FakeReply organise(const claude::SeenRequest& r) {
    return claude::textReply(organisedAnswer(requestText(r)));
}

// Points the organiser at the fake server and clears the gate and the banner.
inline void useFakeClaude() {
    static const bool done = [] {
        QSettings().setValue(QStringLiteral("claudeEndpoint"),
                             QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port()));
        QSettings().sync();
        return true;
    }();
    (void)done;
    ClaudeRequestGate::shared().credentialsChanged();
    ClaudeServiceStatus::shared().setMessage(QString());
}

class PresentationTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    Translator translator{std::make_shared<QuietTranslationService>()};
    WhisperEngine whisper;
    std::unique_ptr<LessonModel> model;
    std::unique_ptr<LessonPresentation> presentation;
    // The pending microphone question; answer it with answerMicrophone().
    std::function<void(bool)> microphoneQuestion;
    int microphoneQuestions = 0;

    void SetUp() override {
        model = std::make_unique<LessonModel>(&translator, &whisper, settings);
        model->engineOverride = false;
        model->engineFactory = [](LessonModel::EngineKind, LessonClockFn, RecognizerEventFn) {
            return std::make_shared<DeafEngine>();
        };
        model->speechAuthorization = [](std::function<void(bool)> answer) { answer(true); };
        model->microphoneAuthorization = [this](std::function<void(bool)> answer) {
            ++microphoneQuestions;
            microphoneQuestion = std::move(answer);
        };
        presentation = std::make_unique<LessonPresentation>(nullptr);
    }
    void TearDown() override {
        presentation.reset();
        model.reset();
    }

    void answerMicrophone(bool allowed) {
        ASSERT_TRUE(microphoneQuestion);
        auto answer = std::exchange(microphoneQuestion, nullptr);
        answer(allowed);
        QCoreApplication::processEvents();
    }

    QString lesson(const QString& name = QStringLiteral("2026-03-04 0930 Graphs")) const {
        return dir.path() + QStringLiteral("/lessons/") + name;
    }
    void store(const QString& folder, const std::vector<Chunk>& chunks) { testsupport::storeLesson(folder, chunks); }
    void commit(const std::vector<Chunk>& chunks) { testsupport::commitSentences(*model, chunks); }
    void setCards(std::vector<NoteCard> cards) {
        LessonCanvas c = model->canvas();
        c.cards = std::move(cards);
        model->setCanvas(std::move(c));
    }
    const NoteCard* card(const QUuid& id) const {
        for (const NoteCard& c : model->canvas().cards)
            if (c.id == id) return &c;
        return nullptr;
    }
};

} // namespace presentationtest
} // namespace pelmor
