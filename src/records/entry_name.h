#pragma once
// Directory entry names as text. A name read from the disk need not be UTF-8 (a folder unzipped from
// another system, named in GBK): such a name must stay apart from every real name.
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace pelmor::fileio {

// Valid UTF-8 reads as it is; each byte of a sequence that is not UTF-8 becomes a lone low surrogate
// (U+DC80..U+DCFF), which no valid name decodes to: such a name can never be mistaken for a real folder
// whose name holds replacement characters.
QString entryName(QByteArrayView raw);
// Whether the text holds a byte entryName() could not decode; such a name stands for no path.
bool hasUndecodedBytes(QStringView text);
// The text for the user: every undecoded byte as U+FFFD.
QString shownName(QString text);

} // namespace pelmor::fileio
