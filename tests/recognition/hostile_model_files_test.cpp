// Model files from a hostile hub or language pack: the readers give a clear error, never a crash, a
// wrapped size or a read outside the file.
#include "recognition/inference/bpe_tokenizer.h"
#include "recognition/inference/tensor_file.h"
#include "recognition/inference/whisper_model.h"

#include "model_files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace pelmor::inference;
using pelmor::test::safetensors;
using pelmor::test::storedZip;
using pelmor::test::writeTemp;

namespace {

// Pickle pieces, as torch.save writes them (protocol 2).
std::string le(std::uint64_t v, int bytes) {
    // Lowest byte first, as pickle and safetensors lengths are stored: le(258, 4) gives 02 01 00
    // 00. A value wider than the requested bytes loses its high part, and bytes must not exceed 8,
    // the width of v.
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    return s;
}
// LONG1: a count byte of 8, then a two's complement number of that many bytes. The cast keeps the
// bit pattern, so -1 becomes eight ff bytes and the reader sees a true negative.
std::string integer(std::int64_t v) { return "\x8a\x08" + le(std::uint64_t(v), 8); }
// BINUNICODE: the four-byte length counts bytes, not characters.
std::string text(const std::string& s) { return "X" + le(s.size(), 4) + s; }
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
// MARK, the numbers, then TUPLE, which gathers everything above the mark. It works for any number
// of dimensions.
std::string ints(const std::vector<std::int64_t>& values) {
    std::string out = "(";
    for (auto v : values) out += integer(v);
    return out + "t";
}
// `key`: a float tensor over storage "0".
std::string tensorEntry(const std::string& key, const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& stride,
                        std::int64_t offset) {
    // The first mark opens the arguments of _rebuild_tensor_v2, the second the persistent id:
    // storage type, key "0", device and 4 elements. "tQ" closes that id and swaps it for the
    // storage. Offset, shape and stride follow, then false for requires_grad and an empty
    // OrderedDict made by ")R". The last "tR" builds the argument tuple and makes the call,
    // leaving just the key and one tensor on the stack.
    return text(key) + global("torch._utils", "_rebuild_tensor_v2") + "((" + text("storage") + global("torch", "FloatStorage") +
           text("0") + text("cpu") + integer(4) + "tQ" + integer(offset) + ints(shape) + ints(stride) + "\x89" +
           global("collections", "OrderedDict") + ")RtR";
}
// A state dict of the given entries (key, value pickles) in a checkpoint with a 16-byte storage.
std::string checkpoint(const std::string& entries) {
    const float data[4] = {1, 2, 3, 4};
    // An empty dict and a mark come first, so SETITEMS ("u") can take any number of key and value
    // pairs at once. The entry archive/data/0 is the storage that tensorEntry names by its key
    // "0".
    return storedZip({{"archive/data.pkl", "\x80\x02}(" + entries + "u."},
                      {"archive/data/0", std::string(reinterpret_cast<const char*>(data), sizeof data)},
                      {"archive/version", "3\n"}});
}
// Only the protocol header is added here, so the caller's pickle must bring its own closing ".".
// There is no storage entry, so tensors cannot be used with it.
std::string pickleOnly(const std::string& pickle) {
    return storedZip({{"archive/data.pkl", "\x80\x02" + pickle}, {"archive/version", "3\n"}});
}

std::string errorOf(const std::function<void()>& f) {
    // Only std::runtime_error counts as a clear error. Anything else, such as std::bad_alloc,
    // passes through and fails the test.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(PytorchCheckpointTest, DeepNestingIsAClearErrorNotACrash) {
    QTemporaryDir dir;
    const std::size_t n = 100000;
    const auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Each round pushes the key 1 and a new dict. The n SETITEMs then fold the stack from the top,
    // each putting the innermost dict into the one below, until one dict is left.
    const std::string dicts = "}" + repeat("K\x01}", n);
    // Each pickle leaves a single nested value, so depth is all that is wrong with its structure.
    // For lists, n pushes need n - 1 appends: "]]]aa" gives three levels. The tuple cases nest
    // from the inside out instead, each opcode wrapping what is already built.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"lists by APPEND", std::string(n, ']') + std::string(n - 1, 'a') + "."},
        // 600 KB: freeing this nest recursively overflowed the stack.
        {"300,000 lists by APPEND", std::string(3 * n, ']') + std::string(3 * n - 1, 'a') + "."},
        {"lists by APPENDS", "]" + repeat("(]", n - 1) + std::string(n - 1, 'e') + "."},
        {"tuples by TUPLE1", ")" + std::string(n, '\x85') + "."},
        {"tuples by MARK and TUPLE", std::string(n, '(') + std::string(n, 't') + "."},
        {"dicts by SETITEM", dicts + std::string(n, 's') + "."},
    };
    for (const auto& [what, pickle] : cases) {
        const std::string path = writeTemp(dir, "pytorch_model.bin", pickleOnly(pickle));
        const std::string error = errorOf([&] { TensorFile::readPytorchCheckpoint(path); });
        EXPECT_NE(error.find("deeper than 64 levels"), std::string::npos) << what << ": " << error;
        EXPECT_NE(error.find(path), std::string::npos) << what << ": " << error;
    }
}

TEST(PytorchCheckpointTest, RefusesRecursiveValuesAndKeepsRealisticNesting) {
    QTemporaryDir dir;
    // A list inside itself, and a list changed after it was placed in another: no state dict does either.
    for (const std::string& pickle : {std::string("]q\x00h\x00" "a.", 7), std::string("]q\x00]h\x00" "ah\x00K\x01" "a.", 13)}) {
        const std::string error = errorOf([&] { TensorFile::readPytorchCheckpoint(writeTemp(dir, "m.bin", pickleOnly(pickle))); });
        EXPECT_NE(error.find("recursive"), std::string::npos) << error;
    }
    // Ten levels of lists beside a tensor (metadata a state dict might carry) still load.
    const std::string path = writeTemp(dir, "ok.bin", checkpoint(tensorEntry("w", {2, 2}, {2, 1}, 0) + text("meta") +
                                                                     std::string(10, ']') + std::string(9, 'a')));
    // Ten pushes and nine appends leave one list as the value of "meta", so SETITEMS still finds
    // whole pairs.
    const TensorFile file = TensorFile::readPytorchCheckpoint(path);
    EXPECT_EQ(file.floats("w", {2, 2}), (std::vector<float>{1, 2, 3, 4}));
}

TEST(PytorchCheckpointTest, MemoryIsBoundedByTheSizeOfThePickle) {
    QTemporaryDir dir;
    // A million empty tuples: a megabyte of pickle that would take some 300 MB.
    const std::string tuples = writeTemp(dir, "tuples.bin", pickleOnly(std::string(1000000, ')') + "}."));
    // Each one-byte ")" pushes a value of its own, so memory grows far faster than the file.
    // Nothing is nested here, so the depth limit cannot be what stops it.
    const std::string error = errorOf([&] { TensorFile::readPytorchCheckpoint(tuples); });
    EXPECT_NE(error.find("MiB of memory"), std::string::npos) << error;
    EXPECT_NE(error.find(tuples), std::string::npos) << error;

    // A state dict of far more tensors than any model has still loads.
    std::string entries;
    // All 5000 tensors share the one 16-byte storage, so only the pickle grows.
    for (int i = 0; i < 5000; ++i) entries += tensorEntry("w" + std::to_string(i), {2, 2}, {2, 1}, 0);
    const TensorFile file = TensorFile::readPytorchCheckpoint(writeTemp(dir, "many.bin", checkpoint(entries)));
    EXPECT_EQ(file.floats("w4999", {2, 2}), (std::vector<float>{1, 2, 3, 4}));
}

TEST(BpeTokenizerFilesTest, RefusesMoreThanAnyTokenizerHolds) {
    // Joins the items with the separator between them and none after the last, since JSON allows
    // no trailing comma.
    const auto many = [](int count, const std::function<std::string(int)>& item, const char* separator) {
        std::string out;
        for (int i = 0; i < count; ++i) out += (i ? separator : "") + item(i);
        return out;
    };
    const auto token = [](int i) { return "\"t" + std::to_string(i) + "\": " + std::to_string(i); };
    // A small valid vocabulary, so that in the merges cases only the merges are too many.
    const std::string vocab = "{" + many(10, token, ",") + "}";
    const int tooMany = 300001;
    // The error field is the part of the message that tells the limits apart; "more than" is
    // expected in every case. The oversized merges.txt is a single line of 9 MiB, so its byte size
    // must be refused rather than its count of merges.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        const char* error;
    } cases[] = {
        {"merges.txt with too many merges", {{"vocab.json", vocab}, {"merges.txt", many(tooMany, [](int) { return std::string("a b"); }, "\n")}}, "merges"},
        {"merges.txt larger than any", {{"vocab.json", vocab}, {"merges.txt", std::string(9 << 20, 'a')}}, "bytes, more than any tokenizer file"},
        {"vocab.json with too many tokens", {{"vocab.json", "{" + many(tooMany, token, ",") + "}"}, {"merges.txt", "a b\n"}}, "tokens"},
        {"tokenizer.json with too many merges",
         {{"tokenizer.json", "{\"model\":{\"vocab\":" + vocab + ",\"merges\":[" +
                                 many(tooMany, [](int) { return std::string("\"a b\""); }, ",") + "]}}"}},
         "merges"},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that no vocab.json or merges.txt from an earlier one
        // lies beside tokenizer.json.
        QTemporaryDir dir;
        for (const auto& [name, content] : c.files) writeTemp(dir, name, content);
        const std::string error = errorOf([&] { BpeTokenizer::load(dir.path().toStdString()); });
        EXPECT_NE(error.find("more than"), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// Chosen to overflow 64 bits: 2^32 × 2^32 and 2^62 × 4 bytes are both 2^64, which wraps to 0 and
// would pass a plain size check.
constexpr std::int64_t two32 = std::int64_t(1) << 32, two62 = std::int64_t(1) << 62, two40 = std::int64_t(1) << 40;

TEST(ModelFileSizesTest, HostileShapesAndOffsetsNeverWrap) {
    QTemporaryDir dir;
    // Stride and offset count elements, not bytes, as in torch.
    struct Case {
        const char* what;
        std::vector<std::int64_t> shape, stride;
        std::int64_t offset;
    };
    // Checkpoint tensors over a 16-byte storage.
    const std::vector<Case> checkpointCases = {
        {"[2^32, 2^32]: a product of 0 once wrapped", {two32, two32}, {two32, 1}, 0},
        {"bytes of [2^62] floats wrap", {two62}, {1}, 0},
        {"negative dimension", {-1}, {1}, 0},
        {"a zero dimension beside huge ones", {0, two40, two40}, {0, two40, 1}, 0},
        {"offset × 4 wraps", {1}, {1}, two62},
        {"negative offset", {1}, {1}, -1},
        {"offset + bytes past the storage", {4}, {1}, 1},
    };
    // The last case needs bytes 4 to 20 of a 16-byte storage. In the case with a zero dimension
    // the product is 0 in any order, yet the shape must still be refused for its other dimensions.
    for (const Case& c : checkpointCases) {
        const std::string path = writeTemp(dir, "pytorch_model.bin", checkpoint(tensorEntry("w", c.shape, c.stride, c.offset)));
        const std::string error = errorOf([&] { TensorFile::readPytorchCheckpoint(path); });
        EXPECT_NE(error.find("tensor w"), std::string::npos) << c.what << ": " << error;
    }
    // The counterpart to the last case: three floats from offset 1 end exactly at byte 16, so the
    // bounds check must not be one too strict.
    const TensorFile good = TensorFile::readPytorchCheckpoint(
        writeTemp(dir, "pytorch_model.bin", checkpoint(tensorEntry("w", {3}, {1}, 1))));
    EXPECT_EQ(good.floats("w", {3}), (std::vector<float>{2, 3, 4}));

    // Safetensors headers over 16 bytes of data.
    const std::string data(16, '\0');
    // The overflow cases declare an empty span, [0,0], which equals the wrapped byte count of 0,
    // so comparing sizes alone would accept them. Likewise 0.5 to 16.5 spans the right 16 bytes
    // for four floats, so only the fractions are wrong.
    const std::vector<std::pair<const char*, std::string>> safetensorsCases = {
        {"[2^32, 2^32]: a product of 0 once wrapped", R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})"},
        {"bytes of [2^62] floats wrap", R"({"w":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})"},
        {"dimension beyond any integer", R"({"w":{"dtype":"U8","shape":[1e300],"data_offsets":[0,16]}})"},
        {"fractional dimension", R"({"w":{"dtype":"U8","shape":[1.5],"data_offsets":[0,16]}})"},
        {"negative dimension", R"({"w":{"dtype":"U8","shape":[-16],"data_offsets":[0,16]}})"},
        {"end beyond any integer", R"({"w":{"dtype":"U8","shape":[16],"data_offsets":[0,1e300]}})"},
        {"fractional offsets", R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0.5,16.5]}})"},
        {"offsets as text", R"({"w":{"dtype":"U8","shape":[16],"data_offsets":["0","16"]}})"},
    };
    for (const auto& [what, header] : safetensorsCases) {
        const std::string path = writeTemp(dir, "model.safetensors", safetensors(header, data));
        const std::string error = errorOf([&] { TensorFile::readSafetensors(path); });
        // The spaces make this match the tensor's name as a word, not a "w" inside another one.
        EXPECT_NE(error.find(" w "), std::string::npos) << what << ": " << error;
    }
    // The length is 2^64 - 8, so adding the 8 bytes of the length field itself wraps to 0, which
    // looks like it fits in this 10-byte file.
    std::string wrappingHeaderLength = le(~std::uint64_t(0) - 7, 8) + "{}";
    // No tensor has been read at this point, so any runtime_error will do.
    EXPECT_NE(errorOf([&] { TensorFile::readSafetensors(writeTemp(dir, "h.safetensors", wrappingHeaderLength)); }), "(no error)");
    const TensorFile good2 = TensorFile::readSafetensors(
        writeTemp(dir, "model.safetensors", safetensors(R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", data)));
    EXPECT_EQ(good2.floats("w", {2, 2}), (std::vector<float>(4, 0.0f)));
}

// The special token ids of a Whisper model index its embedding and logits.
TEST(WhisperModelFilesTest, RefusesSpecialTokenIdsOutsideTheVocabulary) {
    const QString fixture = QStringLiteral(PELMOR_TEST_DATA_DIR "/tiny-whisper");
    for (const char* key : {"eos_token_id", "decoder_start_token_id"}) {
        for (const int id : {1855, 1 << 30}) {
            // QFile::copy does not overwrite, so each round needs an empty directory.
            QTemporaryDir dir;
            for (const QString& name : QDir(fixture).entryList(QDir::Files))
                ASSERT_TRUE(QFile::copy(fixture + u'/' + name, dir.filePath(name)));
            QFile gen(dir.filePath(QStringLiteral("generation_config.json")));
            ASSERT_TRUE(gen.open(QIODevice::ReadOnly));
            // Only one id is replaced and the other settings are written back, so the changed id
            // is what load must object to.
            QJsonObject o = QJsonDocument::fromJson(gen.readAll()).object();
            // Closed before writeTemp writes to the same path.
            gen.close();
            o[QLatin1String(key)] = id;
            writeTemp(dir, "generation_config.json", QJsonDocument(o).toJson().toStdString());
            const std::string error = errorOf([&] { WhisperModel::load(dir.path().toStdString()); });
            EXPECT_NE(error.find("special token id out of range"), std::string::npos) << key << " " << id << ": " << error;
        }
    }
}

} // namespace
