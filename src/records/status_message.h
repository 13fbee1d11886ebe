#pragma once
// A status line in its parts, as the code that has something to say makes it: what happened, about
// what, why, and the detail. The whole line is the parts' texts in order; a place too short for it
// drops parts by their importance (forms()), so nothing has to guess them from the punctuation.
#include <QString>

#include <vector>

namespace pelmor {

class StatusMessage {
public:
    enum class Part {
        state,    // the lesson's state ("正在听课…"), which the window also shows on its own
        happened, // what happened: kept
        reason,   // why: kept, cut from its end last of all
        subject,  // about what (a lesson's name or folder): shortened (see forms()), then dropped
        detail,   // everything else (counts, advice, the recogniser's languages): dropped first
    };
    struct Piece {
        Part part = Part::happened;
        QString lead;  // joins it to what comes before it: "：", "；", "（"
        QString text;
        QString close; // closes what `lead` opened: "）"
        bool path = false; // a subject that is a folder's path
        bool operator==(const Piece&) const = default;
    };
    // How a form was reached from the one before it, the least important step first. The last two
    // are a label's, which cuts its shortest form at a word or a clause: within the reason (or after
    // the first words of what happened), then into what happened.
    enum class Step { whole, detailDropped, subjectCut, subjectDropped, reasonCut, happenedCut };
    struct Form {
        QString text;
        Step step = Step::whole;
        bool operator==(const Form&) const = default;
    };

    StatusMessage() = default;
    // A message that is one thing that happened.
    StatusMessage(const QString& happened); // NOLINT: a plain line is a message of one part

    // Pieces added at the end; one with an empty text adds nothing (its lead and close neither).
    StatusMessage& add(Part part, const QString& text, const QString& lead = {}, const QString& close = {});
    StatusMessage& state(const QString& text, const QString& lead = {}) { return add(Part::state, text, lead); }
    StatusMessage& happened(const QString& text, const QString& lead = {}) { return add(Part::happened, text, lead); }
    StatusMessage& reason(const QString& text, const QString& lead = {}) { return add(Part::reason, text, lead); }
    StatusMessage& subject(const QString& text, const QString& lead = {}) { return add(Part::subject, text, lead); }
    // A subject given by its folder's path: shortened, it keeps the folder's own name, which is what
    // the lesson is known by, and loses the folders above it first.
    StatusMessage& folder(const QString& path, const QString& lead = {});
    StatusMessage& detail(const QString& text, const QString& lead = {}) { return add(Part::detail, text, lead); }
    // A detail in full-width brackets, "（…）" (see bracketed()).
    StatusMessage& bracketedDetail(const QString& text);
    // Another message's pieces after these, the first joined with `lead`.
    StatusMessage& then(const StatusMessage& more, const QString& lead = {});
    // A failure's message as the reason of this one: what it says happened is why this happened.
    StatusMessage& because(const StatusMessage& why, const QString& lead = {});

    const std::vector<Piece>& pieces() const { return pieces_; }
    bool isEmpty() const { return pieces_.empty(); }
    // The whole line.
    QString text() const;

    // The forms the line takes as it is shortened, the whole first: the details dropped from the
    // last, then the subjects cut to fewer of their words (never fewer than wordEnds() allows) from
    // the last, then dropped. A folder's path first loses its folders from the top, one at a time
    // ("…/Pelmora/2026-01-04 0900 Optics"), down to its own name, which is then cut to fewer of its
    // words. What happened, its reason and the lesson's state stay. `withoutState`
    // leaves out the state pieces in every form (a neighbour shows the state). A piece that comes
    // first loses its lead and its close.
    std::vector<Form> forms(bool withoutState = false) const;

    // Where a name can be cut, after its first words: before each blank and between two words of
    // Chinese (wordBreaks()), never inside the first two words (or first four Chinese characters).
    static std::vector<qsizetype> wordEnds(const QString& text);

    bool operator==(const StatusMessage&) const = default;

private:
    std::vector<Piece> pieces_;
};

} // namespace pelmor
