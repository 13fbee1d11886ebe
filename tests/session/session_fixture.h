#pragma once
// A lesson model over a temporary lesson folder, settings file and translator.
#include "session/lesson_model.h"

#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "recognition/whisper_hub.h"
#include "recognition/whisper_inference.h"
#include "records/ids.h"
#include "records/lesson_writer.h"
#include "records/settings.h"

#include "fake_translate_server.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmor {

namespace sessiontest {

// Answers every question at once; never translates.
class QuietTranslationService : public TranslationService {
public:
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::unknown);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override { return nullptr; }
};

// A sentence of the lesson, with its English and (if given) its Chinese.
inline Chunk sentence(double start, double end, const QString& en, const QString& zh = {}) {
    return {newUuid(), start, end, en, zh, std::nullopt};
}

inline QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The non-empty lines of a log, or nothing when it does not exist.
inline QList<QByteArray> logLines(const QString& path) {
    QList<QByteArray> out;
    for (const QByteArray& line : fileBytes(path).split('\n'))
        if (!line.isEmpty()) out << line;
    return out;
}

inline QJsonObject jsonFile(const QString& path) { return QJsonDocument::fromJson(fileBytes(path)).object(); }

inline NoteCard makeCard(const QString& title, std::vector<QString> zhs = {}) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
    c.titleZh = title;
    c.x = 10;
    c.y = 20;
    for (const QString& zh : zhs) {
        NotePoint p;
        p.id = newUuid();
        p.en = QStringLiteral("point");
        p.zh = zh;
        c.points.push_back(p);
    }
    return c;
}

class ModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    Translator translator{std::make_shared<QuietTranslationService>()};
    // The real runtime, kept off the network: its hub is a local port where nothing listens.
    WhisperEngine whisper{std::make_shared<HubWhisperRuntime>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort())),
                                                              &loadWhisperInference),
                          WhisperModelLayout{dir.path() + QStringLiteral("/whisper"), WhisperModel::defaultRepository}};
    std::unique_ptr<LessonModel> model;

    void SetUp() override { model = std::make_unique<LessonModel>(&translator, &whisper, settings); }

    QString lesson() const { return dir.path() + QStringLiteral("/lesson"); }
    QString lessonFile(const QString& name) const { return lesson() + QLatin1Char('/') + name; }
    void open() { model->document().open(lesson()); }
    // Opens the lesson while another holder keeps its lock: the model's copy is read-only.
    std::unique_ptr<LessonStore> openReadOnly() {
        LessonWriter::shared().awaitFolder(lesson()); // a store left behind keeps the lock until its writes land
        auto holder = std::make_unique<LessonStore>(lesson());
        open();
        return holder;
    }
    // Puts a folder where a lesson file should be, so that writing it fails.
    void block(const QString& name) { ASSERT_TRUE(QDir().mkpath(lessonFile(name) + QStringLiteral("/x"))); }

    void setCards(std::vector<NoteCard> cards) {
        LessonCanvas c = model->canvas();
        c.cards = std::move(cards);
        model->setCanvas(std::move(c));
    }
};

} // namespace sessiontest
} // namespace pelmor
