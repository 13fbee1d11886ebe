/*
 * Converts text to token ids and back with a vocabulary and a ranked list of merges. Loading
 * accepts two file layouts, checks sizes before storing entries, and ends in fromVocab, which
 * derives the reverse lookups that decoding needs. Encoding goes text, piece, byte characters,
 * merged pieces, ids; decoding goes id, token string, bytes. Both directions rest on the same byte
 * map, so a change to it would break every vocabulary already written in its characters. Once
 * built, the tables are only read by the const methods.
 */
#include "recognition/inference/bpe_tokenizer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <limits>
#include <string_view>
#include <stdexcept>

namespace pelmor::inference {

namespace {

// Whisper's tokenizer has 51,865 tokens and 50,000 merges in files of at most 2.5 MB; the largest
// vocabularies of other models are some 250,000 tokens. Past these bounds a file is not a tokenizer, and
// reading it on would only take memory.
constexpr qint64 maxFileBytes = 8 << 20;
constexpr std::size_t maxTokens = 300000;
constexpr std::size_t maxMerges = 300000;

QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
    if (f.size() > maxFileBytes)
        throw std::runtime_error(path + ": " + std::to_string(f.size()) + " bytes, more than any tokenizer file (" +
                                 std::to_string(maxFileBytes >> 20) + " MiB)");
    // The one extra byte makes an excess visible: a read of exactly the limit would cut a longer
    // file short without a sign of it.
    QByteArray bytes = f.read(maxFileBytes + 1); // a file that grows while it is read stays bounded as well
    if (bytes.size() > maxFileBytes) throw std::runtime_error(path + ": more than any tokenizer file");
    return bytes;
}

// The bound is inclusive. Callers pass the count as it would be after the next addition, so the
// check comes before the memory is taken.
void requireAtMost(std::size_t count, std::size_t bound, const char* what) {
    if (count > bound)
        throw std::runtime_error(std::string("more than ") + std::to_string(bound) + " " + what +
                                 ", more than any tokenizer has");
}

// Only a parse failure throws here. A valid document whose root is an array passes, and the
// callers' object() then yields an empty object.
QJsonDocument readJson(const std::string& path) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(readAll(path), &err);
    if (doc.isNull()) throw std::runtime_error(path + ": " + err.errorString().toStdString());
    return doc;
}

// Splits "a b" merge lines; the first line may be a "#version" comment.
std::vector<std::pair<std::string, std::string>> parseMerges(const QByteArray& text) {
    std::vector<std::pair<std::string, std::string>> merges;
    const std::string_view all(text.constData(), std::size_t(text.size()));
    for (std::size_t at = 0; at < all.size();) {
        // min turns npos into the text's end, so a last line without a newline is still read; at
        // then passes the end and the loop stops.
        const std::size_t end = std::min(all.find('\n', at), all.size());
        std::string_view line = all.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Skipped lines must not take a place in the list, because fromVocab uses a merge's
        // position as its rank.
        if (line.empty() || line.starts_with("#version")) continue;
        requireAtMost(merges.size() + 1, maxMerges, "merges");
        // The first space is the separator. A space inside a token cannot be confused with it,
        // since the byte map writes byte 0x20 as another character.
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos)
            throw std::runtime_error("merges: bad line " + std::string(line.substr(0, 200)));
        merges.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    return merges;
}

bool exists(const std::string& path) {
    return QFile::exists(QString::fromStdString(path));
}

} // namespace

// Gives each of the 256 byte values its own character, which makes the map reversible. It is built
// on first use and then shared.
const std::vector<std::string>& BpeTokenizer::byteMap() {
    static const std::vector<std::string> map = [] {
        std::vector<int> printable;
        for (int b = '!'; b <= '~'; ++b) printable.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b) printable.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b) printable.push_back(b);
        std::vector<std::string> out(256);
        std::vector<bool> direct(256, false);
        for (int b : printable) direct[std::size_t(b)] = true;
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            // Printable bytes stand for themselves; the other 68 take U+0100 onwards in byte
            // order. Bytes 0 to 31 use up the first 32, so the space (0x20) becomes 256 + 32 =
            // U+0120, "Ġ".
            const char32_t c = direct[std::size_t(b)] ? char32_t(b) : char32_t(256 + next++);
            out[std::size_t(b)] = QString::fromUcs4(&c, 1).toStdString();
        }
        return out;
    }();
    return map;
}

BpeTokenizer BpeTokenizer::fromVocab(std::unordered_map<std::string, int> vocab,
                                     const std::vector<std::pair<std::string, std::string>>& merges) {
    BpeTokenizer t;
    t.vocab_ = std::move(vocab);
    for (const auto& [token, id] : t.vocab_) t.byId_[id] = token;
    // emplace keeps the first entry, so a pair listed twice keeps its lower rank.
    for (std::size_t i = 0; i < merges.size(); ++i) t.ranks_.emplace(merges[i], int(i));
    const auto& map = byteMap();
    for (int b = 0; b < 256; ++b) t.byteOf_[map[std::size_t(b)]] = (unsigned char)b;
    return t;
}

BpeTokenizer BpeTokenizer::load(const std::string& folder) {
    std::unordered_map<std::string, int> vocab;
    std::vector<std::pair<std::string, std::string>> merges;
    const auto addTokens = [&](const QJsonObject& object) {
        // Tokens already present are counted again, so the bound may trip early but never late.
        requireAtMost(vocab.size() + std::size_t(object.size()), maxTokens, "tokens");
        for (auto it = object.begin(); it != object.end(); ++it)
            if (it.value().isDouble()) vocab[it.key().toStdString()] = it.value().toInt();
    };
    // Both files must be there; a vocab.json alone falls through to tokenizer.json.
    if (exists(folder + "/vocab.json") && exists(folder + "/merges.txt")) {
        addTokens(readJson(folder + "/vocab.json").object());
        merges = parseMerges(readAll(folder + "/merges.txt"));
        // Read after the main vocabulary, so an added token's id replaces an earlier one for the
        // same string.
        if (exists(folder + "/added_tokens.json")) addTokens(readJson(folder + "/added_tokens.json").object());
    } else if (exists(folder + "/tokenizer.json")) {
        const QJsonObject root = readJson(folder + "/tokenizer.json").object();
        const QJsonObject model = root.value(QStringLiteral("model")).toObject();
        addTokens(model.value(QStringLiteral("vocab")).toObject());
        const QJsonArray listed = model.value(QStringLiteral("merges")).toArray();
        requireAtMost(std::size_t(listed.size()), maxMerges, "merges");
        for (const QJsonValue& m : listed) {
            // A merge comes either as a two-element array or as one string "a b"; both end up as
            // the same pair.
            if (m.isArray()) {
                merges.emplace_back(m.toArray().at(0).toString().toStdString(), m.toArray().at(1).toString().toStdString());
            } else {
                const QString s = m.toString();
                const qsizetype space = s.indexOf(QLatin1Char(' '));
                // Covers no space at all (−1) and an empty left half (0).
                if (space <= 0) throw std::runtime_error("tokenizer.json: bad merge");
                merges.emplace_back(s.left(space).toStdString(), s.mid(space + 1).toStdString());
            }
        }
        const QJsonArray added = root.value(QStringLiteral("added_tokens")).toArray();
        requireAtMost(vocab.size() + std::size_t(added.size()), maxTokens, "tokens");
        for (const QJsonValue& a : added) {
            const QJsonObject o = a.toObject();
            vocab[o.value(QStringLiteral("content")).toString().toStdString()] = o.value(QStringLiteral("id")).toInt();
        }
    } else {
        throw std::runtime_error(folder + " has neither vocab.json + merges.txt nor tokenizer.json");
    }
    if (vocab.empty()) throw std::runtime_error(folder + ": empty vocabulary");
    return fromVocab(std::move(vocab), merges);
}

// Special tokens get no treatment of their own: "<|endoftext|>" in the text is split like any
// other characters. Their ids come from id().
std::vector<int> BpeTokenizer::encode(const std::string& utf8) const {
    // The order of the alternatives matters. A word takes one leading space with it, and the
    // lookahead leaves that space over from a longer run: "a  b" splits into "a", " ", " b".
    static const QRegularExpression pattern(
        QStringLiteral(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"));
    const auto& map = byteMap();
    std::vector<int> ids;
    auto it = pattern.globalMatch(QString::fromStdString(utf8));
    while (it.hasNext()) {
        const QByteArray bytes = it.next().captured(0).toUtf8();
        std::vector<std::string> word;
        // Without the cast, a byte from 0x80 up would be a negative index where char is signed.
        for (char c : bytes) word.push_back(map[(unsigned char)c]);
        // Each pass shortens the word by at least one piece, so the loop ends. With ranks (l, o) =
        // 5 and (o, w) = 2, "l o w" first becomes "l ow", and the pair (l, o) no longer exists.
        while (word.size() > 1) {
            int best = std::numeric_limits<int>::max();
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < word.size(); ++i) {
                const auto r = ranks_.find({word[i], word[i + 1]});
                if (r != ranks_.end() && r->second < best) {
                    best = r->second;
                    at = i;
                }
            }
            if (best == std::numeric_limits<int>::max()) break;
            // Merge every occurrence of the best pair, left to right.
            const std::string left = word[at], right = word[at + 1];
            std::vector<std::string> merged;
            for (std::size_t i = 0; i < word.size();) {
                // Both pieces are consumed at once, so occurrences never overlap: "a a a" with the
                // pair (a, a) gives "aa a".
                if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
                    merged.push_back(left + right);
                    i += 2;
                } else {
                    merged.push_back(word[i++]);
                }
            }
            word.swap(merged);
        }
        for (const auto& piece : word) {
            const auto v = vocab_.find(piece);
            // Reached when a single byte's character or a merge's result has no id; the whole call
            // fails rather than dropping text.
            if (v == vocab_.end()) throw std::runtime_error("token not in vocabulary: " + piece);
            ids.push_back(v->second);
        }
    }
    return ids;
}

// Tokens can end in the middle of a UTF-8 character, so bytes are joined across all ids before
// anyone reads them as text. A list of ids cut at such a point gives an incomplete sequence.
std::string BpeTokenizer::decode(const std::vector<int>& ids, int firstSpecial) const {
    std::string bytes;
    for (int id : ids) {
        if (id < 0 || id >= firstSpecial) continue;
        const auto t = byId_.find(id);
        if (t == byId_.end()) continue;
        const QString chars = QString::fromStdString(t->second);
        // Goes by code point because each key of byteOf_ is one whole character, often two bytes
        // long in UTF-8.
        for (const char32_t c : chars.toUcs4()) {
            const std::string one = QString::fromUcs4(&c, 1).toStdString();
            const auto b = byteOf_.find(one);
            // Characters outside the byte map are dropped, such as a plain space in an added
            // token, since the map knows the space only as "Ġ".
            if (b != byteOf_.end()) bytes.push_back(char(b->second));
        }
    }
    return bytes;
}

std::string BpeTokenizer::token(int id) const {
    const auto t = byId_.find(id);
    return t == byId_.end() ? std::string() : t->second;
}

// Matches the whole token in its mapped form, without splitting or merging, so a word with a
// leading space must be asked for as "Ġthe".
int BpeTokenizer::id(const std::string& token) const {
    const auto v = vocab_.find(token);
    return v == vocab_.end() ? -1 : v->second;
}

} // namespace pelmor::inference
