#pragma once
#include <QString>

namespace pelmor {

// `inner` in full-width brackets, "（…）". Brackets inside `inner` become a comma clause, so that
// "en-US 本地（本机无 en-GB 本地资源）" reads "（en-US 本地，本机无 en-GB 本地资源）" and a text cut
// short never shows a doubled "））".
QString bracketed(const QString& inner);

} // namespace pelmor
