/*
 * Builds the refusals of edits and undo, pairing a case that code can branch on with a finished
 * sentence for the user. The two factories that take a reason put it into that sentence and also
 * keep it for reason(); the others leave it empty.
 */
#include "session/edit_failure.h"

namespace pelmor {

// The case's position is the error code: readOnly is 0 and undoBlocked 5, so inserting a case in
// the middle renumbers those after it.
EditFailure::EditFailure(Case c, const QString& reason, const QString& description)
    : Error(QStringLiteral("LessonModel.EditFailure"), int(c), description), case_(c), reason_(reason) {}

EditFailure EditFailure::readOnly(const QString& reason) {
    return {Case::readOnly, reason, QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能编辑")};
}
// Here the change stands: commitEdit has already logged and published it.
EditFailure EditFailure::snapshotNotSaved(const QString& reason) {
    return {Case::snapshotNotSaved, reason,
            QStringLiteral("改动已记入编辑日志，但 canvas.json 没写成（") + reason +
                QStringLiteral("）。下次打开会按日志恢复；请检查磁盘。")};
}
EditFailure EditFailure::cardGone() {
    return {Case::cardGone, {}, QStringLiteral("卡片已不存在")};
}
EditFailure EditFailure::stale() {
    return {Case::stale, {}, QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。")};
}
EditFailure EditFailure::nothingToUndo() {
    return {Case::nothingToUndo, {}, QStringLiteral("没有可撤销的操作")};
}
EditFailure EditFailure::undoBlocked() {
    return {Case::undoBlocked, {}, QStringLiteral("这一步之后对象已被改动，不能撤销（不覆盖新内容）")};
}

} // namespace pelmor
