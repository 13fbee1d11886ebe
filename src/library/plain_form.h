#pragma once
// The characters of lecture texts that the search's normal form maps one by one.
namespace pelmor {

// What compatibility composition and lower-casing make of a character of the texts a lecture holds,
// when that is decided by the character alone: ASCII, the full-width forms of ASCII (and the
// ideographic space), which become ASCII, and characters both leave alone (Chinese ideographs and the
// punctuation around them, none of which composes with a neighbour). -1 for any other character: a
// text holding one is normalised the general way.
inline int plainForm(char16_t c) {
    const auto lower = [](char16_t a) { return int(a >= 'A' && a <= 'Z' ? a + 32 : a); };
    if (c < 0x80) return lower(c);
    if (c >= 0xFF01 && c <= 0xFF5E) return lower(char16_t(c - 0xFEE0));
    if (c == 0x3000) return ' ';
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3001 || c == 0x3002 ||
        (c >= 0x3008 && c <= 0x3011) || c == 0x2013 || c == 0x2014 || c == 0x2018 || c == 0x2019 || c == 0x201C ||
        c == 0x201D || c == 0x00B7)
        return c;
    return -1;
}

} // namespace pelmor
