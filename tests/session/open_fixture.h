#pragma once
// Lessons written to temporary folders through the real store, as an earlier run of the program
// would have left them.
#include "session_fixture.h"

#include "records/migration.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QDirIterator>
#include <QProcess>

#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

namespace pelmor {

namespace opentest {

using namespace sessiontest;

inline const QDateTime kAt = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);


// A card over [start, end] with one point per sentence, each citing its sentence.
inline NoteCard cardOver(const QString& title, const std::vector<Chunk>& cited, double start, double end) {
    NoteCard c = makeCard(title);
    c.startSec = start;
    c.endSec = end;
    for (const Chunk& s : cited)
        c.points.emplace_back(newUuid(), s.en, s.zh, false, NoteSource::teacher,
                              std::vector<AudioSpan>{{s.startSec, s.endSec, s.id, AudioSpan::Precision::sentence}}, false);
    return c;
}

inline NoteCard retitled(NoteCard c, const QString& title) {
    c.titleZh = title;
    c.userEdited = true;
    return c;
}

inline CardEdit edit(const NoteCard& before, const NoteCard& after, CardEdit::Kind kind = CardEdit::Kind::editTitle) {
    return {newUuid(), kAt, before.id, kind, before, after};
}

inline BoardOp cardDeletion(const NoteCard& c, std::int64_t index) {
    return {newUuid(), kAt, BoardOp::Kind::deleteCard, BoardItem::card({c, index, kAt}), std::nullopt, std::nullopt,
            std::nullopt};
}

// Writes a lesson folder the way the program does, holding its lock until close().
class LessonFiles {
public:
    explicit LessonFiles(const QString& folder) : folder_(folder), store_(std::make_unique<LessonStore>(folder)) {}

    Chunk add(const Chunk& c) {
        store_->append(c);
        return c;
    }
    template <typename T>
    void log(const T& record, const QString& name) {
        store_->appendLog(record, name);
    }
    // The snapshot with exactly this cursor (none: the file names none).
    void snapshot(const std::vector<NoteCard>& cards, const std::optional<QUuid>& cursor,
                  const QString& title = QStringLiteral("线性代数")) {
        LessonCanvas c = LessonCanvas::fresh(title);
        c.cards = cards;
        Migration::writeCanvas(c, folder_, cursor);
    }
    void close() { store_.reset(); }

private:
    QString folder_;
    std::unique_ptr<LessonStore> store_;
};

// A 16 kHz mono tone of `seconds` made with sox (CAF, WAV, … by the file name).
inline bool makeTone(const QString& path, double seconds) {
    return QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                                     QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                                     QStringLiteral("16"), path, QStringLiteral("synth"),
                                                     QString::number(seconds), QStringLiteral("sine"),
                                                     QStringLiteral("440")}) == 0;
}

// Every file under a folder (hidden ones included) with the SHA-256 of its bytes.
inline std::map<QString, QByteArray> checksums(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out[QDir(folder).relativeFilePath(path)] = QCryptographicHash::hash(fileBytes(path), QCryptographicHash::Sha256);
    }
    return out;
}

// Every entry under a folder, links and special files included, with what it is: a regular file by
// the hash of its bytes (a FIFO is never opened), a folder, a link by its target.
inline std::map<QString, QByteArray> tree(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        QByteArray what = QByteArray::number(st.st_mode, 8) + ' ';
        if (S_ISREG(st.st_mode)) what += QCryptographicHash::hash(fileBytes(path), QCryptographicHash::Sha256).toHex();
        if (S_ISLNK(st.st_mode)) what += QFile::encodeName(QFileInfo(path).symLinkTarget());
        out[QDir(root).relativeFilePath(path)] = what;
    }
    return out;
}

// Another process holding the folder's lock until destroyed: a child that takes the lock, says so
// through a pipe and keeps it until its parent closes the other pipe.
class ForeignLock {
public:
    explicit ForeignLock(const QString& folder) {
        const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/.lock"));
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on. Inherited descriptors are closed first: a
            // copy of one of the parent's lock files would keep that lock alive in this child.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0]) ::close(fd);
            const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0644);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~ForeignLock() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class OpenTest : public ModelTest {
protected:
    QString folderName() const { return QStringLiteral("lesson"); }
    // Runs `body` and returns what it wrote to standard error.
    template <typename F>
    QString stderrOf(F body) {
        testsupport::StderrCapture capture;
        body();
        return QString::fromUtf8(capture.finish());
    }
    // What the snapshot file holds once the writes given have landed.
    QStringList savedTitles() const {
        model->awaitCanvasWrites();
        QStringList out;
        for (const auto v : jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray())
            out << v.toObject().value(QStringLiteral("titleZh")).toString();
        return out;
    }
    QString savedCursor() const {
        model->awaitCanvasWrites();
        return jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("journalCursor")).toString();
    }
    static QStringList titles(const std::vector<NoteCard>& cards) {
        QStringList out;
        for (const auto& c : cards) out << c.titleZh;
        return out;
    }
};

} // namespace opentest
} // namespace pelmor
