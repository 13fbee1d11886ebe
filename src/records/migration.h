#pragma once
// Identity and upgrade helpers for stored lesson files.
#include <QString>
#include <QUuid>

namespace pelmor::Migration {

// The stable id of a stored sentence without one: the first 16 bytes of
// SHA-256("<shortest start second>|<en>"), used as they are.
QUuid derivedChunkID(double startSec, const QString& en);

} // namespace pelmor::Migration
