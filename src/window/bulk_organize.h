#pragma once
// Organising every raw card of the open lesson, one card after the other in the order given. Only
// the request and the decoding of each answer run on a worker; every check of the model's state and
// every write happens on the main thread, after the worker's answer is back, so a card that changed
// meanwhile is left alone. The first failure stops the run and says how far it came.
//
// A run belongs to its owner (the window's coordinator): it is cancelled when the owner goes and
// when the application quits, so quitting never waits for a request in flight.
#include "records/cancel.h"
#include "records/status_message.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <vector>

namespace pelmor {

class LessonModel;
struct NoteCard;
struct ChunkTag;

class BulkOrganizeRun : public QObject {
    Q_OBJECT
public:
    // Starts organising the cards with these ids and returns the run, a child of `owner`. `done`
    // runs once when the run has ended: completed, stopped, interrupted or cancelled. Starts
    // nothing (and runs `done` at once) while a session exists, for a read-only lesson, without an
    // open lesson or without an API key.
    static BulkOrganizeRun* start(LessonModel& model, std::vector<QUuid> ids, QObject* owner,
                                  std::function<void()> done);
    ~BulkOrganizeRun() override;

    // Ends the run without a message; a request in flight is abandoned and its answer dropped.
    void cancel();

    // "批量整理完成：已整理 N 张，跳过 M 张（已修改或正在整理的卡不会覆盖）".
    static StatusMessage completionText(int organised, int skipped);
    // "批量整理已停止：已整理 N 张，其余保留原文。" followed directly by the failure's text.
    static StatusMessage stopText(int organised, const QString& failure);

private:
    BulkOrganizeRun(LessonModel& model, std::vector<QUuid> ids, QObject* owner, std::function<void()> done);

    // Sends the next card still to be organised, counting the ones it skips; ends the run after
    // the last.
    void next();
    void answered(const QUuid& id, const NoteCard& sent, const NoteCard& organised, const std::vector<ChunkTag>& tags);
    void failed(const QUuid& id, const QString& failure);
    // Whether the lesson the run started on is still open, idle and writable.
    bool lessonStillOurs() const;
    void finish();

    QPointer<LessonModel> model_;
    std::vector<QUuid> ids_;
    std::size_t index_ = 0;
    quint64 store_ = 0;
    int organised_ = 0;
    int skipped_ = 0;
    CancelToken token_;
    std::function<void()> done_;
    bool finished_ = false;
};

} // namespace pelmor
