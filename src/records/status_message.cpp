/*
 * Builds a status line from ordered pieces and works out the forms it takes as the room for it
 * shrinks. The adding methods append to pieces_, each piece carrying its own joining marks, so
 * text() is plain concatenation. forms() leaves pieces_ as it is: it keeps a shown flag and a
 * current text for each piece and renders the line again after each step. For a subject it tries
 * the texts from shortenings(), which cuts names where wordEnds() allows.
 */
#include "records/status_message.h"

#include "records/bracketed.h"
#include "records/lesson_name.h"
#include "records/text.h"

#include <QStringList>

#include <algorithm>

namespace pelmor {

namespace {

const QChar kEllipsis(0x2026);

bool isHan(QChar c) { return c.script() == QChar::Script_Han; }

} // namespace

StatusMessage::StatusMessage(const QString& happened) { add(Part::happened, happened); }

StatusMessage& StatusMessage::add(Part part, const QString& text, const QString& lead, const QString& close) {
    if (!text.isEmpty()) pieces_.push_back({part, lead, text, close});
    return *this;
}

StatusMessage& StatusMessage::folder(const QString& path, const QString& lead) {
    add(Part::subject, path, lead);
    // An empty path added no piece, so back() would be an earlier piece, or nothing at all.
    if (!path.isEmpty()) pieces_.back().path = true;
    return *this;
}

StatusMessage& StatusMessage::bracketedDetail(const QString& text) {
    if (text.isEmpty()) return *this;
    const QString inner = bracketed(text);
    // bracketed() gives "（…）": its brackets become the piece's lead and close.
    return add(Part::detail, inner.mid(1, inner.size() - 2), inner.left(1), inner.right(1));
}

StatusMessage& StatusMessage::then(const StatusMessage& more, const QString& lead) {
    for (std::size_t i = 0; i < more.pieces_.size(); ++i) {
        Piece p = more.pieces_[i];
        // The new lead goes before the piece's own, so an opening bracket stays beside its text.
        // An empty `more` leaves the lead out too.
        if (i == 0) p.lead = lead + p.lead;
        pieces_.push_back(std::move(p));
    }
    return *this;
}

StatusMessage& StatusMessage::because(const StatusMessage& why, const QString& lead) {
    StatusMessage reasons = why;
    // A state becomes a reason as well, or forms(true) would hide the cause. Subjects and details
    // keep their part, so they can still be shortened or dropped.
    for (Piece& p : reasons.pieces_)
        if (p.part == Part::happened || p.part == Part::state) p.part = Part::reason;
    return then(reasons, lead);
}

QString StatusMessage::text() const {
    QString all;
    for (const Piece& p : pieces_) all += p.lead + p.text + p.close;
    return all;
}

std::vector<qsizetype> StatusMessage::wordEnds(const QString& text) {
    std::vector<qsizetype> ends;
    // Chinese is cut between its words, as the dictionary finds them, never inside one.
    const std::vector<qsizetype> breaks = wordBreaks(text);
    int words = text.isEmpty() || text[0].isSpace() ? 0 : 1, han = 0;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (isHan(text[i - 1])) ++han;
        const bool blank = text[i].isSpace() && !text[i - 1].isSpace();
        const bool between = isHan(text[i - 1]) && isHan(text[i]) && std::binary_search(breaks.begin(), breaks.end(), i);
        // Only the first blank of a run counts, so a cut name has no blank at its end. "Linear
        // algebra notes" gives just 14: at 6 one word has begun, at 14 two have.
        if ((blank || between) && (words >= 2 || han >= 4)) ends.push_back(i);
        if (!text[i].isSpace() && text[i - 1].isSpace()) ++words;
    }
    return ends;
}

namespace {

// The shorter texts of a subject, longest first: a path without its upper folders ("…/b/name", then
// "…/name"), a lesson's name without the stamp in front of its title, then the name (or a plain
// subject) cut after fewer of its words.
std::vector<QString> shortenings(const StatusMessage::Piece& subject) {
    std::vector<QString> out;
    QString name = subject.text, prefix;
    if (subject.path) {
        const QStringList folders = subject.text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (folders.size() > 1) {
            prefix = QString(kEllipsis) + QLatin1Char('/');
            for (qsizetype first = 1; first < folders.size(); ++first)
                out.push_back(prefix + folders.mid(first).join(QLatin1Char('/')));
            // From here only the last folder's name is cut, behind "…/". A path of a single folder
            // is treated like a plain subject.
            name = folders.back();
        }
    }
    if (const std::optional<StampedName> stamped = stampedName(name); stamped && !stamped->title.isEmpty()) {
        name = stamped->title;
        out.push_back(prefix + name);
    }
    const std::vector<qsizetype> ends = StatusMessage::wordEnds(name);
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) out.push_back(prefix + name.left(*end) + kEllipsis);
    return out;
}

} // namespace

// With "已保存", the unstamped subject "Linear algebra notes" led by "：" and the detail "12 句" in
// brackets, the forms are "已保存：Linear algebra notes（12 句）", "已保存：Linear algebra notes",
// "已保存：Linear algebra…" and "已保存".
std::vector<StatusMessage::Form> StatusMessage::forms(bool withoutState) const {
    std::vector<bool> shown(pieces_.size(), true);
    std::vector<QString> texts; // what each piece shows now
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        texts.push_back(pieces_[i].text);
        if (withoutState && pieces_[i].part == Part::state) shown[i] = false;
    }
    const auto render = [&] {
        QString line;
        bool first = true;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (!shown[i]) continue;
            const Piece& p = pieces_[i];
            // Decided by what is shown now: once a state in front is hidden, the next piece must
            // not open the line with its "；". text() keeps a first piece's lead, so the whole form
            // can differ from it.
            line += first ? texts[i] : p.lead + texts[i] + p.close;
            first = false;
        }
        return line;
    };
    std::vector<Form> forms{{render(), Step::whole}};
    const auto push = [&](Step step) {
        QString line = render();
        // A step that leaves the line unchanged adds no form, so neighbouring forms differ.
        if (line != forms.back().text) forms.push_back({std::move(line), step});
    };
    for (std::size_t i = pieces_.size(); i-- > 0;)
        if (shown[i] && pieces_[i].part == Part::detail) {
            shown[i] = false;
            push(Step::detailDropped);
        }
    for (std::size_t i = pieces_.size(); i-- > 0;) {
        if (!shown[i] || pieces_[i].part != Part::subject) continue;
        for (const QString& shorter : shortenings(pieces_[i])) {
            texts[i] = shorter;
            push(Step::subjectCut);
        }
        // A later subject is gone before an earlier one is first cut. A message of subjects and
        // details alone therefore ends in an empty form.
        shown[i] = false;
        push(Step::subjectDropped);
    }
    return forms;
}

} // namespace pelmor
