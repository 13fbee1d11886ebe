#pragma once
// CardOrganizer: turns the sentences no card holds yet into raw cards on the lesson timer, and has
// cards organised by the language model. An organised result is committed directly only for an
// untouched raw card of an automatic run; everything else waits as a proposal for the user's review.
#include "records/cancel.h"
#include "records/card_edit.h"
#include "records/question_tags.h"
#include "session/lesson_view.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace pelmor {

// The raw card of the sentences no card covers as a lesson opens, made ahead on the thread that read
// it: numbered `index`, of the sentences from `since` on. A card of thousands of points takes tens of ms
// to build, which the window's thread does not spend.
struct GatheredCard {
    int since = 0;
    int index = 0;
    NoteCard card;
};

class CardOrganizer final : public QObject {
    Q_OBJECT

public:
    // What the organiser reads of the open lesson besides the common view, and how it changes it.
    class Lesson : public LessonView {
    public:
        // The teacher is mid-sentence (a partial text shows).
        virtual bool speaking() const = 0;
        // The lesson clock (it stands still in a pause).
        virtual double clockSeconds() const = 0;
        virtual QSet<QUuid> questionIDs() const = 0;
        // Puts a new card on the canvas and saves it at once (`opening`: as the lesson opens, where the
        // save may wait for the next turn).
        virtual void addCard(NoteCard card, bool opening) = 0;
        // Applies one card edit; throws when it is refused or cannot be stored.
        virtual void commitEdit(const CardEdit& edit) = 0;
        // Stores the organiser's proposed question tags of the open lesson.
        virtual void recordQuestionTags(const std::vector<ChunkTag>& tags) = 0;
    };

    // An organised card waiting for the user's review; identified by the card's id.
    struct Proposal {
        NoteCard original;  // the card as it stood on the canvas when the result arrived
        NoteCard candidate; // the organised card
        QUuid id() const { return original.id; }
        bool operator==(const Proposal&) const = default;
    };
    // The sentences no card holds yet: how many, and the start of the first.
    struct Pending {
        int count = 0;
        double sinceSec = 0;
        bool operator==(const Pending&) const = default;
    };

    explicit CardOrganizer(Lesson& lesson, QObject* parent = nullptr);
    // Cancels the requests in flight; their results are dropped.
    ~CardOrganizer() override;

    // The index of the first sentence no card holds.
    int pendingSince() const { return pendingSince_; }
    // None when every sentence is on a card.
    std::optional<Pending> pending() const;
    const QSet<QUuid>& organizing() const { return organizing_; }
    const std::optional<Proposal>& proposal() const { return proposal_; }
    // How many raw cards the lesson has numbered.
    int cardCount() const { return cardCount_; }

    // Another lesson or another state of it: the sentences from `pendingSince` on wait for a card, and
    // the next raw card is numbered after `cardCount`.
    void reset(int pendingSince, int cardCount);
    // Shows an organised card for the user's review, in place of any earlier proposal.
    void propose(const Proposal& proposal);
    void clearProposal();

    // Runs on every lesson-timer tick: a raw card of the waiting sentences after 3 minutes of them,
    // after 2 minutes and a 3 s pause, or after 45 s and a 15 s pause; only while a session runs.
    void checkFlush();
    // A raw card of every waiting sentence now, organised when there is a key; `reason` goes to the log.
    // `opening`: the sentences left over when the lesson was last closed, gathered as it opens; with
    // `ahead`, the card made for them on the reading thread is taken where it is the one this makes.
    void flushCard(const QString& reason, bool opening = false, std::optional<GatheredCard> ahead = std::nullopt);
    // The card an opening of this lesson as read will gather (none where it gathers none), numbered
    // after `cardCount` cards: what flushCard() makes of it. `points`: those of the lesson's cards; a
    // lesson past record_bounds::points once gathered gathers nothing. Any thread.
    static std::optional<GatheredCard> gatherAhead(const std::vector<Chunk>& chunks, int since, int cardCount,
                                                   qsizetype points);
    // Sends a card to the organiser (returns at once). `autoCommit` false always ends in a proposal;
    // true commits the result when the card is still an untouched raw card.
    void organize(const QUuid& cardID, bool autoCommit);
    // Organising done elsewhere shows in organizing() too: claim a card before sending it (false when
    // it is being organised already), release it when it is done, whatever the outcome.
    bool claim(const QUuid& cardID);
    void release(const QUuid& cardID);

Q_SIGNALS:
    void pendingSinceChanged();
    void organizingChanged();
    void proposalChanged();

private:
    void setPendingSince(int index);
    void applyOrganized(const QUuid& cardID, const NoteCard& organized, const std::vector<ChunkTag>& tags,
                        bool autoCommit, quint64 generation);

    Lesson& lesson_;
    int pendingSince_ = 0;
    int cardCount_ = 0;
    QSet<QUuid> organizing_;
    std::optional<Proposal> proposal_;
    CancelToken requests_;
};

} // namespace pelmor
