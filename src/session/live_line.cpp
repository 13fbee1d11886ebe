/*
 * Every setter hands its field and change signal to publish(), which returns before assigning when
 * the value is equal, so a partial repeated word for word emits nothing.
 */
#include "session/live_line.h"

#include "session/published.h"

namespace pelmor {

void LiveLine::setPartial(const QString& text) { publish(*this, partial_, text, &LiveLine::partialChanged); }

void LiveLine::setLastEn(const QString& text) { publish(*this, lastEn_, text, &LiveLine::lastEnChanged); }

void LiveLine::setLastZh(const QString& text) { publish(*this, lastZh_, text, &LiveLine::lastZhChanged); }

void LiveLine::setEngine(const QString& name, const QString& description) {
    // The description goes first: a slot called by engineNameChanged already reads the matching
    // recognizerInfo().
    publish(*this, recognizerInfo_, description, &LiveLine::recognizerInfoChanged);
    publish(*this, engineName_, name, &LiveLine::engineNameChanged);
}

void LiveLine::clearEngine() { publish(*this, engineName_, QString(), &LiveLine::engineNameChanged); }

} // namespace pelmor
