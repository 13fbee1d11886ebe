#pragma once
// LiveLine: what the windows show of the transcript as it is heard — the unfinished text, the last
// sentence in English and Chinese, and the recogniser that hears it. The transcript pipeline writes it
// as the engine reports; each value announces itself only when it changed.
#include <QObject>
#include <QString>

namespace pelmor {

class LiveLine final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The text the recogniser has heard of the sentence not yet committed.
    const QString& partial() const { return partial_; }
    // The last committed sentence and its translation ("（未翻译）" when it failed, empty while waiting).
    const QString& lastEn() const { return lastEn_; }
    const QString& lastZh() const { return lastZh_; }
    // The running recogniser's short name ("Whisper", "系统识别"; empty without one) and its
    // description (model and language).
    const QString& engineName() const { return engineName_; }
    const QString& recognizerInfo() const { return recognizerInfo_; }

    void setPartial(const QString& text);
    void setLastEn(const QString& text);
    void setLastZh(const QString& text);
    // The description is kept when no engine runs: it tells which one ran last.
    void setEngine(const QString& name, const QString& description);
    void clearEngine();

Q_SIGNALS:
    void partialChanged();
    void lastEnChanged();
    void lastZhChanged();
    void engineNameChanged();
    void recognizerInfoChanged();

private:
    QString partial_;
    QString lastEn_;
    QString lastZh_;
    QString engineName_;
    QString recognizerInfo_;
};

} // namespace pelmor
