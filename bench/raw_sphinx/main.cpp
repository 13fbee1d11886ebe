// The speech engine alone, as the reference of the file-run benchmark: decodes raw 16 kHz mono 16-bit
// samples (a file or standard input) with the installed en-US model the way PocketSphinx's continuous
// tool does — one stream, an utterance closed wherever its speech detector hears a pause — and prints the
// words of each utterance on a line. Same model and front end as the app's decoders.
#include <pocketsphinx.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void printWords(ps_decoder_t* ps) {
    const char* hyp = ps_get_hyp(ps, nullptr);
    if (hyp && *hyp) std::printf("%s\n", hyp);
}

} // namespace

int main(int argc, char** argv) {
    const std::string folder = "/usr/share/pocketsphinx/model/en-us";
    const std::string hmm = folder + "/en-us", lm = folder + "/en-us.lm.bin", dict = folder + "/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", "-dither", "yes", "-seed", "7", nullptr);
    ps_decoder_t* ps = config ? ps_init(config) : nullptr;
    if (!ps) {
        std::fprintf(stderr, "raw_sphinx: cannot load the model under %s\n", folder.c_str());
        return 1;
    }
    FILE* in = argc > 1 && std::strcmp(argv[1], "-") != 0 ? std::fopen(argv[1], "rb") : stdin;
    if (!in) {
        std::fprintf(stderr, "raw_sphinx: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<short> buffer(2048);
    ps_start_utt(ps);
    bool inUtterance = false;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), sizeof(short), buffer.size(), in);
        if (n == 0) break;
        ps_process_raw(ps, buffer.data(), n, FALSE, FALSE);
        const bool speech = ps_get_in_speech(ps) != 0;
        if (speech) inUtterance = true;
        if (!speech && inUtterance) {
            ps_end_utt(ps);
            printWords(ps);
            ps_start_utt(ps);
            inUtterance = false;
        }
    }
    ps_end_utt(ps);
    printWords(ps);
    ps_free(ps);
    cmd_ln_free_r(config);
    return 0;
}
