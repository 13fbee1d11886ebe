// A recogniser description inside a status's brackets never nests full-width brackets.
#include "records/bracketed.h"

#include <gtest/gtest.h>

using namespace pelmor;

TEST(Bracketed, InnerBracketsBecomeACommaClause) {
    // An inner pair becomes a full-width comma and its text, dropping a space before it. Input
    // that is wholly bracketed comes back unchanged, and empty input gives an empty pair.
    const struct {
        const char* inner;
        const char* out;
    } cases[] = {
        {"en-GB 本地", "（en-GB 本地）"},
        {"en-US 本地（本机无 en-GB 本地资源）", "（en-US 本地，本机无 en-GB 本地资源）"},
        {"en-US 本地 （脚本）", "（en-US 本地，脚本）"},
        {"（脚本）", "（脚本）"},
        {"", "（）"},
    };
    for (const auto& c : cases) EXPECT_EQ(bracketed(QString::fromUtf8(c.inner)), QString::fromUtf8(c.out)) << c.inner;
}
