/*
 * Converts library records to and from JSON and folds their logs into current state. Folder
 * operations decoded by fromJson go one at a time through FolderReplay::apply, which updates the
 * folder list and lesson assignment in place, so the order of the records decides the result.
 * Vocabulary entries are instead resolved as a batch, the last record for an id winning. The size
 * checks and hashes work on single records and share no state.
 */
#include "library/library_records.h"

#include "records/codec.h"
#include "records/ids.h"

#include <algorithm>

namespace pelmor {

// Writing and reading both go through this table, so its texts are part of the log format:
// changing one would make lines already stored with it undecodable.
const EnumTexts<FolderOp::Kind, 5> folderOpKindTexts{{{
    {FolderOp::Kind::create, "create"},
    {FolderOp::Kind::rename, "rename"},
    {FolderOp::Kind::remove, "delete"},
    {FolderOp::Kind::assign, "assign"},
    {FolderOp::Kind::unassign, "unassign"},
}}};

JValue LessonFolder::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("name", name).set("createdAt", isoDateText(createdAt));
    return o;
}

LessonFolder LessonFolder::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    return {r.uuid("id"), r.string("name"), r.date("createdAt")};
}

JValue FolderOp::toJson() const {
    JValue o = JValue::object();
    o.set("kind", folderOpKindTexts.text(kind));
    if (folderID) o.set("folderID", uuidText(*folderID));
    if (name) o.set("name", *name);
    if (lesson) o.set("lesson", *lesson);
    o.set("at", isoDateText(at));
    return o;
}

FolderOp FolderOp::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    FolderOp op;
    op.kind = folderOpKindTexts.decode(r.raw("kind"), "kind");
    op.folderID = r.optUuid("folderID");
    op.name = r.optString("name");
    op.lesson = r.optString("lesson");
    op.at = r.date("at");
    return op;
}

const LessonFolder* LibraryState::folder(const QUuid& id) const {
    const auto it = std::find_if(folders.begin(), folders.end(), [&](const LessonFolder& f) { return f.id == id; });
    // The pointer refers into the folders vector, so adding or erasing folders can invalidate it.
    return it == folders.end() ? nullptr : &*it;
}

LibraryState LibraryState::replay(const std::vector<FolderOp>& ops) {
    FolderReplay replay;
    for (const FolderOp& op : ops) replay.apply(op);
    // state() returns a reference into the local replay; returning by value copies it out before
    // the replay is destroyed.
    return replay.state();
}

qsizetype FolderReplay::indexOf(const QUuid& id) const {
    // At most maxFolders: a scan is as quick as a map.
    const auto& folders = state_.folders;
    const auto it = std::find_if(folders.begin(), folders.end(), [&](const LessonFolder& f) { return f.id == id; });
    return it == folders.end() ? -1 : qsizetype(it - folders.begin());
}

void FolderReplay::apply(const FolderOp& op) {
    auto& folders = state_.folders;
    switch (op.kind) {
    case FolderOp::Kind::create:
        if (!op.folderID || !op.name) break;
        // A create for a known id acts as a rename: the folder keeps its place and createdAt, and
        // this works even when the list is full. With 500 folders, a create with a new id only
        // raises leftOut_, and deleting a folder later does not bring it back.
        if (const qsizetype at = indexOf(*op.folderID); at >= 0)
            folders[std::size_t(at)].name = *op.name;
        else if (qsizetype(folders.size()) < maxFolders)
            folders.push_back({*op.folderID, *op.name, op.at});
        else
            ++leftOut_;
        break;
    case FolderOp::Kind::rename:
        if (!op.folderID || !op.name) break;
        if (const qsizetype at = indexOf(*op.folderID); at >= 0) folders[std::size_t(at)].name = *op.name;
        break;
    case FolderOp::Kind::remove:
        if (!op.folderID) break;
        if (const qsizetype at = indexOf(*op.folderID); at >= 0) folders.erase(folders.begin() + at);
        // The reverse index names just this folder's lessons, so unfiling them needs no scan of
        // the whole assignment.
        if (const auto it = lessonsOf_.constFind(*op.folderID); it != lessonsOf_.constEnd()) {
            for (const QString& lesson : *it) state_.assignment.remove(lesson);
            lessonsOf_.erase(it);
        }
        break;
    case FolderOp::Kind::assign:
        // Filing into an unknown folder is ignored and leaves the lesson where it was.
        if (!op.folderID || !op.lesson || indexOf(*op.folderID) < 0) break;
        // The lesson must leave its old folder's set. If it moved from A to B but stayed listed
        // under A, deleting A would unfile it from B.
        if (const auto before = state_.assignment.constFind(*op.lesson); before != state_.assignment.constEnd())
            lessonsOf_[*before].remove(*op.lesson);
        state_.assignment.insert(*op.lesson, *op.folderID);
        lessonsOf_[*op.folderID].insert(*op.lesson);
        break;
    case FolderOp::Kind::unassign:
        if (!op.lesson) break;
        if (const auto before = state_.assignment.constFind(*op.lesson); before != state_.assignment.constEnd()) {
            // This comes before the erase because the iterator still supplies the folder id.
            lessonsOf_[*before].remove(*op.lesson);
            state_.assignment.erase(before);
        }
        break;
    }
}

bool exceedsBounds(const FolderOp& op) {
    // Absent texts pass, and so does a length exactly at the bound.
    return (op.name && op.name->size() > record_bounds::text) || (op.lesson && op.lesson->size() > record_bounds::text);
}

bool exceedsBounds(const VocabEntry& e) {
    for (const QString* s : {&e.word, &e.lemma, &e.definition, &e.source, &e.lesson, &e.sentence})
        if (s->size() > record_bounds::text) return true;
    return false;
}

JValue VocabEntry::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("word", word).set("lemma", lemma).set("definition", definition)
        .set("source", source).set("lesson", lesson).set("chunkID", uuidText(chunkID)).set("sentence", sentence)
        .set("addedAt", isoDateText(addedAt)).set("deleted", deleted);
    return o;
}

VocabEntry VocabEntry::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    VocabEntry e;
    e.id = r.uuid("id");
    e.word = r.string("word");
    // The word has to be read first, since it stands in for a missing lemma.
    e.lemma = r.optString("lemma").value_or(e.word);
    e.definition = r.optString("definition").value_or(QString());
    e.source = r.optString("source").value_or(QStringLiteral("dictionary"));
    e.lesson = r.string("lesson");
    e.chunkID = r.uuid("chunkID");
    e.sentence = r.optString("sentence").value_or(QString());
    e.addedAt = r.date("addedAt");
    e.deleted = r.optBoolean("deleted").value_or(false);
    return e;
}

std::vector<VocabEntry> VocabEntry::resolve(const std::vector<VocabEntry>& records) {
    std::vector<VocabEntry> out;
    QHash<QUuid, std::size_t> position;
    for (const VocabEntry& e : records) {
        // Records A, B, A2, where A2 reuses A's id, give A2, B; if A2 is deleted, only B remains.
        if (const auto it = position.constFind(e.id); it != position.constEnd())
            out[*it] = e;
        else {
            position.insert(e.id, out.size());
            out.push_back(e);
        }
    }
    // Deleted entries go only after the loop, because erasing earlier would shift the indexes held
    // in position.
    std::erase_if(out, [](const VocabEntry& e) { return e.deleted; });
    return out;
}

size_t qHash(const LessonFolder& f, size_t seed) {
    seed = hashMix(seed, qHash(f.id));
    seed = hashMix(seed, qHash(f.name));
    return hashMix(seed, qHash(f.createdAt));
}

size_t qHash(const FolderOp& op, size_t seed) {
    seed = hashMix(seed, size_t(op.kind));
    // An absent optional contributes 0, so records that compare equal also hash equally.
    seed = hashMix(seed, op.folderID ? qHash(*op.folderID) : 0);
    seed = hashMix(seed, op.name ? qHash(*op.name) : 0);
    seed = hashMix(seed, op.lesson ? qHash(*op.lesson) : 0);
    return hashMix(seed, qHash(op.at));
}

size_t qHash(const VocabEntry& e, size_t seed) {
    // The hash covers the same fields as operator==, so a field added to the struct belongs here
    // too if it is to affect the hash.
    for (const QString* s : {&e.word, &e.lemma, &e.definition, &e.source, &e.lesson, &e.sentence})
        seed = hashMix(seed, qHash(*s));
    seed = hashMix(seed, qHash(e.id));
    seed = hashMix(seed, qHash(e.chunkID));
    seed = hashMix(seed, qHash(e.addedAt));
    return hashMix(seed, size_t(e.deleted));
}

} // namespace pelmor
