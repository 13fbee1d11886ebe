#pragma once
// Diagnostics: single lines on standard error, each starting with a bracketed area tag.
#include <QString>

namespace pelmor {

// Writes "[tag] message\n" to standard error in one write.
void diag(const char* tag, const QString& message);
// Writes "tagText message\n" where tagText is already bracketed (e.g. "[chunk 3]").
void diagRaw(const QString& bracketedTag, const QString& message);

} // namespace pelmor
