#pragma once
// The canvas snapshot (title, cards, slide deck) and the slide-deck records inside it.
#include "json.h"
#include "note_card.h"

#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelmor {

struct DeckPage {
    QUuid id;
    std::int64_t index = 0;   // position in the PDF, from 0; not checked against the deck
    std::optional<double> x;  // stored origin on the canvas; absent: placed by the automatic layout
    std::optional<double> y;

    bool operator==(const DeckPage&) const = default;
    JValue toJson() const;
    static DeckPage fromJson(const QJsonObject& o);
};

struct LessonDeck {
    // The deck PDF and its page images live in the lesson folder under these fixed names.
    static constexpr QLatin1String defaultFileName{"deck.pdf"};
    static constexpr QLatin1String thumbsFolderName{"deck-thumbs"};
    // Prefix of the hidden folder an import prepares the deck in before moving it into place.
    static constexpr QLatin1String stagingPrefix{".deck-import-"};

    QString fileName{defaultFileName};
    std::int64_t pageCount = 0; // need not match pages.size()
    std::vector<DeckPage> pages;

    bool operator==(const LessonDeck&) const = default;
    JValue toJson() const;
    static LessonDeck fromJson(const QJsonObject& o);
};

// The content of "canvas.json" apart from the journal cursor. Deliberately without equality:
// callers compare its cards and deck.
struct LessonCanvas {
    static constexpr std::int64_t currentSchemaVersion = 3;
    // What a stored snapshot without "schemaVersion" is read as.
    static constexpr std::int64_t unversionedSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    QString lessonTitle;
    std::vector<NoteCard> cards; // order matters: the trash restores by position, layout breaks ties by it
    std::optional<LessonDeck> deck;

    // The canvas of a lesson that has no snapshot yet: current version, no cards, no deck.
    static LessonCanvas fresh(const QString& lessonTitle);

    // Members in field order; "deck" only when present. The canvas file adds its cursor beside them.
    JValue toJson() const;
    // Ignores members it does not know, "journalCursor" included. Throws DecodeError, and
    // PastBoundsError (before building a card) for more cards, points or deck pages than record_bounds.
    // A card whose id an earlier card has is left out (one card per id is drawn, moved and edited);
    // `repeated`, when given, gets the id of each card left out.
    static LessonCanvas fromJson(const QJsonObject& o, std::vector<QUuid>* repeated = nullptr);
    // What a snapshot object holds past record_bounds::cards, ::points or ::deckPages, in words for the
    // user; nothing when within them. Counts the arrays' members only: nothing is decoded.
    static std::optional<QString> pastBounds(const QJsonObject& o);
    // The same of this canvas: what its snapshot would hold that no reader takes back.
    std::optional<QString> pastBounds() const;
};

size_t qHash(const DeckPage& p, size_t seed = 0);
size_t qHash(const LessonDeck& d, size_t seed = 0);

// Some card of the canvas, or its title, past record_bounds.
bool exceedsBounds(const LessonCanvas& canvas);

} // namespace pelmor
