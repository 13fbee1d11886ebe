#pragma once
// GPT-2's byte-level BPE, as Whisper uses it: text is split with GPT-2's pattern, each piece's UTF-8 bytes
// are mapped to printable characters, then merges are applied lowest rank first. Decoding maps the
// characters back to bytes. Reads "vocab.json" + "merges.txt" (with "added_tokens.json" when present) or a
// "tokenizer.json". Throws std::runtime_error for unreadable files.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelmor::inference {

class BpeTokenizer {
public:
    static BpeTokenizer load(const std::string& folder);
    static BpeTokenizer fromVocab(std::unordered_map<std::string, int> vocab,
                                  const std::vector<std::pair<std::string, std::string>>& merges);

    std::vector<int> encode(const std::string& utf8) const;
    // The UTF-8 text of ordinary tokens; ids at or above `firstSpecial` (and unknown ids) are skipped.
    std::string decode(const std::vector<int>& ids, int firstSpecial) const;
    // The token's own string ("Ġthe", "<|endoftext|>"), or empty when unknown.
    std::string token(int id) const;
    int id(const std::string& token) const; // -1 when unknown
    std::size_t size() const { return byId_.size(); }

    // GPT-2's byte → character map (as UTF-8 strings).
    static const std::vector<std::string>& byteMap();

private:
    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<int, std::string> byId_;
    std::map<std::pair<std::string, std::string>, int> ranks_;
    std::unordered_map<std::string, unsigned char> byteOf_;
};

} // namespace pelmor::inference
