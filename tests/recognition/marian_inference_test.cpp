// The translation engine against reference outputs computed with torch on a tiny random Marian model
// in the real file layout (scripts/make-tiny-marian.py): tokenisation, encoder, decoder logits, beam
// results; the PyTorch checkpoint reader against the safetensors reader, and its refusal to run code.
#include "recognition/inference/marian_model.h"
#include "recognition/inference/tensor_file.h"

#include "model_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace pelmor::inference;
using pelmor::test::storedZip;
using pelmor::test::writeTemp;

namespace {

const std::string fixture = PELMOR_TEST_DATA_DIR "/tiny-marian";

QJsonArray sentences() {
    QFile f(QString::fromStdString(fixture + "/reference.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object()["sentences"].toArray();
}

std::vector<int> ints(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray()) out.push_back(x.toInt());
    return out;
}

void expectClose(double got, double want, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), 1e-4 * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

TEST(TinyMarian, TokensEncoderLogitsAndBeamsMatchTorch) {
    const auto model = MarianModel::load(fixture);
    const std::size_t d = model->config().width;
    for (const QJsonValue& value : sentences()) {
        const QJsonObject s = value.toObject();
        const std::string text = s["text"].toString().toStdString();
        SCOPED_TRACE(text);
        const auto ids = model->encodeText(text);
        ASSERT_EQ(ids, ints(s["ids"]));

        const auto encoded = model->encode(ids);
        const QJsonArray enc = s["encoder"].toArray();
        for (int r = 0; r < enc.size(); ++r)
            for (std::size_t j = 0; j < d; ++j)
                expectClose(encoded[std::size_t(r) * d + j], enc[r].toArray()[int(j)].toDouble(), "encoder");

        const auto prefix = ints(s["greedy_prefix"]);
        const QJsonArray steps = s["step_logits"].toArray();
        for (int k = 0; k < steps.size(); ++k) {
            const auto logits = model->nextLogits(encoded, ids.size(), std::vector<int>(prefix.begin(), prefix.begin() + k + 1));
            const QJsonArray want = steps[k].toArray();
            ASSERT_EQ(logits.size(), std::size_t(want.size()));
            for (int v = 0; v < want.size(); ++v) expectClose(logits[std::size_t(v)], want[v].toDouble(), "logits");
        }

        const MarianHypothesis best = model->beamSearch(ids);
        EXPECT_EQ(best.tokens, ints(s["beam"]));
        expectClose(best.score, s["beam_score"].toDouble(), "beam score");
        std::string joined;
        for (const QJsonValue& p : s["pieces"].toArray()) joined += p.toString().toStdString();
        QString expected = QString::fromStdString(joined).replace(QStringLiteral("\u2581"), QStringLiteral(" ")).trimmed();
        EXPECT_EQ(QString::fromStdString(model->translate(text)), expected);
    }
}

TEST(TinyMarian, CheckpointAndSafetensorsGiveIdenticalTensors) {
    const TensorFile a = TensorFile::readSafetensors(fixture + "/model.safetensors");
    const TensorFile b = TensorFile::readPytorchCheckpoint(fixture + "/pytorch_model.bin");
    EXPECT_EQ(a.names(), b.names());
    for (const auto& name : a.names()) {
        EXPECT_EQ(a.view(name).shape, b.view(name).shape) << name;
        EXPECT_EQ(a.floats(name), b.floats(name)) << name;
    }
}

TEST(PytorchCheckpointTest, RefusesCodeAndMalformedPickles) {
    QTemporaryDir dir;
    const auto write = [&](const std::string& bytes) { return writeTemp(dir, "model.bin", bytes); };
    const std::vector<std::pair<const char*, std::string>> cases = {
        // os.system("ls"): a global call no state dict makes.
        {"calls os.system", std::string("\x80\x02" "cos\nsystem\nq\x00X\x02\x00\x00\x00lsq\x01\x85q\x02Rq\x03.", 32)},
        {"unknown opcode", std::string("\x80\x02}q\x00" "d.", 6)},
        {"ends early", std::string("\x80\x02}q\x00(X\x05\x00\x00\x00", 11)},
        {"not a dict", std::string("\x80\x02]q\x00.", 5)},
    };
    for (const auto& [what, pickle] : cases) {
        const std::string path = write(storedZip({{"archive/data.pkl", pickle}, {"archive/version", "3\n"}}));
        try {
            TensorFile::readPytorchCheckpoint(path);
            ADD_FAILURE() << what << ": no error";
        } catch (const std::runtime_error& e) {
            if (std::string(what) == "calls os.system") {
                EXPECT_NE(std::string(e.what()).find("os.system"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_THROW(TensorFile::readPytorchCheckpoint(write("not a zip at all, just text")), std::runtime_error);
    EXPECT_THROW(TensorFile::readPytorchCheckpoint(write(storedZip({{"archive/version", "3\n"}}))), std::runtime_error);
}

} // namespace
