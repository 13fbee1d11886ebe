#pragma once
// The library-wide records beside the lesson folders: the user's history folders, rebuilt by replaying
// "folders.jsonl", and the vocabulary book, resolved from "vocab.jsonl". Nothing derived is stored.
#include "records/json.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace pelmor {

// One user folder of the history panel; exists only as the result of a replay.
struct LessonFolder {
    QUuid id;
    QString name;
    QDateTime createdAt; // the "at" of the create record that introduced it

    bool operator==(const LessonFolder&) const = default;
    JValue toJson() const;
    static LessonFolder fromJson(const QJsonObject& o);
};

// One line of "folders.jsonl".
struct FolderOp {
    enum class Kind { create, rename, remove, assign, unassign }; // stored "create" … "unassign"; remove is "delete"

    Kind kind = Kind::create;
    std::optional<QUuid> folderID;
    std::optional<QString> name;
    std::optional<QString> lesson; // a lesson folder name
    QDateTime at;

    bool operator==(const FolderOp&) const = default;
    // Absent fields leave their keys out.
    JValue toJson() const;
    // Throws DecodeError for a missing or unknown kind, a missing or unparsable "at", or a wrong type.
    static FolderOp fromJson(const QJsonObject& o);
};
extern const EnumTexts<FolderOp::Kind, 5> folderOpKindTexts;

// The folder state of the library: folders in order of their create records, and which folder each
// lesson (by folder name) is filed in. A lesson without an entry is unfiled.
struct LibraryState {
    std::vector<LessonFolder> folders;
    QHash<QString, QUuid> assignment;

    bool operator==(const LibraryState&) const = default;
    const LessonFolder* folder(const QUuid& id) const;
    // Applies the records in file order; a record lacking a field its kind needs is ignored. Pure.
    static LibraryState replay(const std::vector<FolderOp>& ops);
};

// One word of the vocabulary book; a later line with the same id replaces the earlier ones.
struct VocabEntry {
    QUuid id;
    QString word;
    QString lemma;      // defaults to word
    QString definition; // defaults to ""
    QString source = QStringLiteral("dictionary"); // "dictionary" or "translation"
    QString lesson;     // the lesson folder name it was collected in
    QUuid chunkID;
    QString sentence;   // defaults to ""
    QDateTime addedAt;
    bool deleted = false;

    bool operator==(const VocabEntry&) const = default;
    // All ten keys, "deleted" included.
    JValue toJson() const;
    // Throws DecodeError when "id", "word", "lesson", "chunkID" or "addedAt" is missing or unreadable.
    static VocabEntry fromJson(const QJsonObject& o);
    // The live entries: each id at the place of its first line with the content of its last line,
    // those whose last line is deleted left out. Pure.
    static std::vector<VocabEntry> resolve(const std::vector<VocabEntry>& records);
};

// Past the bounds of what this program writes (records/record_bounds.h): a text longer than a sentence's.
// Such a line is left out when its log is read.
bool exceedsBounds(const FolderOp& op);
bool exceedsBounds(const VocabEntry& e);

// LibraryState::replay taken one record at a time, at a cost per record that does not grow with the log:
// the folder state of a log read in pieces, and of the lines appended to it later. At most maxFolders
// folders are kept: a "create" past them is left out (and counted), as are the records naming it.
class FolderReplay {
public:
    // The history panel shows one row per folder; far more than anyone files lessons into by hand.
    static constexpr int maxFolders = 500;

    void apply(const FolderOp& op);
    const LibraryState& state() const { return state_; }
    // The "create" records left out for want of room.
    qint64 foldersLeftOut() const { return leftOut_; }

private:
    qsizetype indexOf(const QUuid& id) const;
    LibraryState state_;
    QHash<QUuid, QSet<QString>> lessonsOf_; // the lessons assigned to each folder
    qint64 leftOut_ = 0;
};

size_t qHash(const LessonFolder& f, size_t seed = 0);
size_t qHash(const FolderOp& op, size_t seed = 0);
size_t qHash(const VocabEntry& e, size_t seed = 0);

} // namespace pelmor
