#!/usr/bin/python3
# Builds the tiny random Whisper model the inference tests load, in the hub layout of the
# openai/whisper-* repositories (model.safetensors, config.json, generation_config.json, vocab.json,
# merges.txt), and reference outputs computed with torch's own operations: the log-mel of a test clip,
# the encoder output, the decoder logits of the first steps and the greedy tokens with timestamps.
#
# Needs Debian's python3-torch (only to regenerate the fixtures; CI reads the files it wrote):
#   /usr/bin/python3 scripts/make-tiny-whisper.py tests/recognition/data/tiny-whisper
import json
import math
import os
import struct
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F

out = sys.argv[1] if len(sys.argv) > 1 else "tests/recognition/data/tiny-whisper"
os.makedirs(out, exist_ok=True)
torch.manual_seed(20261212)
torch.set_num_threads(2)
rng = np.random.default_rng(39)

# ----------------------------------------------------------------------------------------------
# Byte-level BPE vocabulary: GPT-2's byte map, merges learnt from a few sentences.


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


BYTE_MAP = bytes_to_unicode()
CORPUS = (
    "the lecture starts with the theory of the market and the price of the good . "
    "students write the notes while the teacher explains the theory again . "
    "a market price is where the supply meets the demand , said the teacher . "
    "this is the end of the lecture , thank you for listening"
)
words = {}
for w in CORPUS.split(" "):
    token = tuple(BYTE_MAP[b] for b in (" " + w).encode("utf-8"))
    words[token] = words.get(token, 0) + 1
merges = []
for _ in range(90):
    pairs = {}
    for w, c in words.items():
        for a, b in zip(w, w[1:]):
            pairs[(a, b)] = pairs.get((a, b), 0) + c
    if not pairs:
        break
    best = max(sorted(pairs), key=lambda p: pairs[p])
    merges.append(best)
    merged = {}
    for w, c in words.items():
        i, nw = 0, []
        while i < len(w):
            if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                nw.append(w[i] + w[i + 1])
                i += 2
            else:
                nw.append(w[i])
                i += 1
        merged[tuple(nw)] = merged.get(tuple(nw), 0) + c
    words = merged

vocab = {}
for b in range(256):
    vocab[BYTE_MAP[b]] = len(vocab)
for a, b in merges:
    if a + b not in vocab:
        vocab[a + b] = len(vocab)
EOT = len(vocab)
vocab["<|endoftext|>"] = EOT
SOT = EOT + 1
specials = ["<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
            "<|nocaptions|>", "<|notimestamps|>"]
added = {"<|endoftext|>": EOT}
for i, s in enumerate(specials):
    added[s] = SOT + i
NO_TIMESTAMPS = added["<|notimestamps|>"]
NO_SPEECH = NO_TIMESTAMPS - 1
TS_BEGIN = NO_TIMESTAMPS + 1
for i in range(1501):
    added["<|%.2f|>" % (i * 0.02)] = TS_BEGIN + i
VOCAB_SIZE = TS_BEGIN + 1501

with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
    json.dump(vocab, f, ensure_ascii=False)
with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
    f.write("#version: 0.2\n")
    for a, b in merges:
        f.write(a + " " + b + "\n")
with open(os.path.join(out, "added_tokens.json"), "w", encoding="utf-8") as f:
    json.dump({k: v for k, v in added.items() if k != "<|endoftext|>"}, f, ensure_ascii=False)


def bpe_encode(text):
    ranks = {m: i for i, m in enumerate(merges)}
    ids = []
    import re
    pat = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+""")
    for piece in pat.findall(text):
        word = [BYTE_MAP[b] for b in piece.encode("utf-8")]
        while len(word) > 1:
            cands = [(ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(word, word[1:]))]
            r, i = min(cands)
            if r == 1 << 30:
                break
            word = word[:i] + [word[i] + word[i + 1]] + word[i + 2:]
        ids += [vocab[t] for t in word]
    return ids


# ----------------------------------------------------------------------------------------------
# Model

D, HEADS, FFN, ENC_LAYERS, DEC_LAYERS, N_MELS = 64, 4, 128, 2, 2, 80
N_AUDIO, N_TEXT = 1500, 448
config = {
    "architectures": ["WhisperForConditionalGeneration"], "model_type": "whisper", "activation_function": "gelu",
    "d_model": D, "encoder_attention_heads": HEADS, "decoder_attention_heads": HEADS,
    "encoder_ffn_dim": FFN, "decoder_ffn_dim": FFN, "encoder_layers": ENC_LAYERS, "decoder_layers": DEC_LAYERS,
    "num_mel_bins": N_MELS, "max_source_positions": N_AUDIO, "max_target_positions": N_TEXT,
    "vocab_size": VOCAB_SIZE, "scale_embedding": False, "bos_token_id": EOT, "eos_token_id": EOT,
    "pad_token_id": EOT, "decoder_start_token_id": SOT, "torch_dtype": "float32",
}
SUPPRESS = [vocab[BYTE_MAP[ord(c)]] for c in "\"#()*+/:;<=>@[\\]^_`{|}~"]
generation = {
    "decoder_start_token_id": SOT, "eos_token_id": EOT, "pad_token_id": EOT, "bos_token_id": EOT,
    "no_timestamps_token_id": NO_TIMESTAMPS, "max_initial_timestamp_index": 50, "max_length": N_TEXT,
    "is_multilingual": False, "suppress_tokens": SUPPRESS, "begin_suppress_tokens": [vocab["Ġ"], EOT],
    "alignment_heads": [[1, 0], [1, 2]],
}
with open(os.path.join(out, "config.json"), "w") as f:
    json.dump(config, f, indent=1)
with open(os.path.join(out, "generation_config.json"), "w") as f:
    json.dump(generation, f, indent=1)

W = {}


def lin(name, n_out, n_in, bias=True):
    W[name + ".weight"] = torch.randn(n_out, n_in) * (1.0 / math.sqrt(n_in))
    if bias:
        W[name + ".bias"] = torch.randn(n_out) * 0.1


def ln(name):
    W[name + ".weight"] = 1.0 + 0.1 * torch.randn(D)
    W[name + ".bias"] = 0.1 * torch.randn(D)


def attn(prefix):
    lin(prefix + ".q_proj", D, D)
    lin(prefix + ".k_proj", D, D, bias=False)
    lin(prefix + ".v_proj", D, D)
    lin(prefix + ".out_proj", D, D)


W["model.encoder.conv1.weight"] = torch.randn(D, N_MELS, 3) * (1.0 / math.sqrt(N_MELS * 3))
W["model.encoder.conv1.bias"] = torch.randn(D) * 0.1
W["model.encoder.conv2.weight"] = torch.randn(D, D, 3) * (1.0 / math.sqrt(D * 3))
W["model.encoder.conv2.bias"] = torch.randn(D) * 0.1
W["model.encoder.embed_positions.weight"] = torch.randn(N_AUDIO, D) * 0.3
for i in range(ENC_LAYERS):
    p = "model.encoder.layers.%d" % i
    attn(p + ".self_attn")
    ln(p + ".self_attn_layer_norm")
    lin(p + ".fc1", FFN, D)
    lin(p + ".fc2", D, FFN)
    ln(p + ".final_layer_norm")
ln("model.encoder.layer_norm")
W["model.decoder.embed_tokens.weight"] = torch.randn(VOCAB_SIZE, D) * 0.5
W["model.decoder.embed_positions.weight"] = torch.randn(N_TEXT, D) * 1.0
for i in range(DEC_LAYERS):
    p = "model.decoder.layers.%d" % i
    attn(p + ".self_attn")
    ln(p + ".self_attn_layer_norm")
    attn(p + ".encoder_attn")
    ln(p + ".encoder_attn_layer_norm")
    lin(p + ".fc1", FFN, D)
    lin(p + ".fc2", D, FFN)
    ln(p + ".final_layer_norm")
ln("model.decoder.layer_norm")
# Text rows of the output projection a little larger than the timestamp rows, so that text wins some steps.
E = W["model.decoder.embed_tokens.weight"]
E /= E.norm(dim=1, keepdim=True) / 4.0
E[:TS_BEGIN] *= 1.08
W["model.decoder.layer_norm.bias"] = torch.zeros(D)
# Weights that fp16 represents exactly: the engine keeps fp16 copies of the decoder's weights.
for name in W:
    W[name] = W[name].half().float()


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        data = tensors[name].contiguous().numpy().astype("<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "pt"}
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


write_safetensors(os.path.join(out, "model.safetensors"), W)

# ----------------------------------------------------------------------------------------------
# Reference computation


def hz_to_mel(f):
    f = np.asanyarray(f, dtype=np.float64)
    mels = f / (200.0 / 3)
    logstep = math.log(6.4) / 27.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / logstep, mels)


def mel_to_hz(m):
    m = np.asanyarray(m, dtype=np.float64)
    logstep = math.log(6.4) / 27.0
    return np.where(m >= 15.0, 1000.0 * np.exp(logstep * (m - 15.0)), (200.0 / 3) * m)


def mel_filters(n_mels, sr=16000, n_fft=400):
    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, len(fftfreqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return torch.from_numpy(weights.astype(np.float32))


# The test clip: 6 s of gliding tones, pulses and noise, written as 16-bit WAV.
sr = 16000
t = np.arange(int(6.0 * sr)) / sr
clip = 0.3 * np.sin(2 * np.pi * (220 + 80 * t) * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 1.5 * t))
clip += 0.2 * np.sin(2 * np.pi * 1250 * t) * (np.sin(2 * np.pi * 0.7 * t) > 0.3)
clip += 0.02 * rng.standard_normal(len(t))
pcm = np.clip(np.round(clip * 32767), -32768, 32767).astype("<i2")
with wave.open(os.path.join(out, "clip.wav"), "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(sr)
    w.writeframes(pcm.tobytes())
audio = torch.from_numpy(pcm.astype(np.float32) / 32768.0)


def log_mel(audio):
    padded = F.pad(audio, (0, 480000))
    stft = torch.stft(padded, 400, 160, window=torch.hann_window(400), return_complex=True)
    mags = stft[..., :-1].abs() ** 2
    mel = mel_filters(N_MELS) @ mags
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


mel = log_mel(audio)[:, :3000]


def layer_norm(x, name):
    return F.layer_norm(x, (D,), W[name + ".weight"], W[name + ".bias"], eps=1e-5)


def linear(x, name):
    return F.linear(x, W[name + ".weight"], W.get(name + ".bias"))


def attention(x, kv, name, causal):
    q = linear(x, name + ".q_proj")
    k = linear(kv, name + ".k_proj")
    v = linear(kv, name + ".v_proj")
    hd = D // HEADS
    q = q.view(q.shape[0], HEADS, hd).transpose(0, 1)
    k = k.view(k.shape[0], HEADS, hd).transpose(0, 1)
    v = v.view(v.shape[0], HEADS, hd).transpose(0, 1)
    scores = (q @ k.transpose(1, 2)) / math.sqrt(hd)
    if causal:
        n = scores.shape[-1]
        scores = scores + torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    weights = torch.softmax(scores, dim=-1)
    o = (weights @ v).transpose(0, 1).reshape(x.shape[0], D)
    return linear(o, name + ".out_proj"), weights


def encoder(mel):
    x = F.gelu(F.conv1d(mel[None], W["model.encoder.conv1.weight"], W["model.encoder.conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, W["model.encoder.conv2.weight"], W["model.encoder.conv2.bias"], stride=2, padding=1))
    x = x[0].T + W["model.encoder.embed_positions.weight"]
    for i in range(ENC_LAYERS):
        p = "model.encoder.layers.%d" % i
        h = layer_norm(x, p + ".self_attn_layer_norm")
        x = x + attention(h, h, p + ".self_attn", False)[0]
        h = layer_norm(x, p + ".final_layer_norm")
        x = x + linear(F.gelu(linear(h, p + ".fc1")), p + ".fc2")
    return layer_norm(x, "model.encoder.layer_norm")


def decoder(tokens, enc):
    x = W["model.decoder.embed_tokens.weight"][tokens] + W["model.decoder.embed_positions.weight"][: len(tokens)]
    cross = []
    for i in range(DEC_LAYERS):
        p = "model.decoder.layers.%d" % i
        h = layer_norm(x, p + ".self_attn_layer_norm")
        x = x + attention(h, h, p + ".self_attn", True)[0]
        h = layer_norm(x, p + ".encoder_attn_layer_norm")
        a, w = attention(h, enc, p + ".encoder_attn", False)
        cross.append(w)
        x = x + a
        h = layer_norm(x, p + ".final_layer_norm")
        x = x + linear(F.gelu(linear(h, p + ".fc1")), p + ".fc2")
    x = layer_norm(x, "model.decoder.layer_norm")
    return x @ W["model.decoder.embed_tokens.weight"].T, cross


def apply_rules(logits, sampled):
    logits = logits.clone()
    if not sampled:
        logits[generation["begin_suppress_tokens"]] = float("-inf")
    suppress = SUPPRESS + [NO_TIMESTAMPS - 5, NO_TIMESTAMPS - 4, NO_TIMESTAMPS - 3, NO_TIMESTAMPS - 2, SOT, NO_SPEECH]
    logits[suppress] = float("-inf")
    logits[NO_TIMESTAMPS] = float("-inf")
    last_ts = len(sampled) >= 1 and sampled[-1] >= TS_BEGIN
    penult_ts = len(sampled) < 2 or sampled[-2] >= TS_BEGIN
    if last_ts:
        if penult_ts:
            logits[TS_BEGIN:] = float("-inf")
        else:
            logits[:EOT] = float("-inf")
    stamps = [s for s in sampled if s >= TS_BEGIN]
    if stamps:
        last = stamps[-1] if (last_ts and not penult_ts) else stamps[-1] + 1
        logits[TS_BEGIN:last] = float("-inf")
    if not sampled:
        logits[:TS_BEGIN] = float("-inf")
        logits[TS_BEGIN + 50 + 1:] = float("-inf")
    logprobs = F.log_softmax(logits, dim=-1)
    if logprobs[TS_BEGIN:].logsumexp(dim=-1) > logprobs[:TS_BEGIN].max():
        logits[:TS_BEGIN] = float("-inf")
    return logits


enc = encoder(mel)
prompt = [SOT]
tokens = list(prompt)
step_logits = []
sum_logprob = 0.0
no_speech_prob = None
for step in range(80):
    logits, cross = decoder(torch.tensor(tokens), enc)
    if step == 0:
        no_speech_prob = torch.softmax(logits[len(prompt) - 1], dim=-1)[NO_SPEECH].item()
    last = logits[-1]
    if step < 4:
        step_logits.append(last.tolist())
    ruled = apply_rules(last, tokens[len(prompt):])
    nxt = int(torch.argmax(ruled))
    sum_logprob += F.log_softmax(ruled, dim=-1)[nxt].item()
    tokens.append(nxt)
    if nxt == EOT:
        break
sampled = tokens[len(prompt):]

# Segments as the seek logic cuts them: between consecutive timestamp pairs, or a single last stamp.
segments = []
body = sampled[:-1] if sampled and sampled[-1] == EOT else sampled
consecutive = [i for i in range(1, len(body)) if body[i] >= TS_BEGIN and body[i - 1] >= TS_BEGIN]
single_end = len(body) >= 2 and body[-1] >= TS_BEGIN and body[-2] < TS_BEGIN
inv = {v: k for k, v in vocab.items()}
byte_dec = {v: k for k, v in BYTE_MAP.items()}


def text_of(ids):
    return bytes(byte_dec[c] for i in ids if i < EOT for c in inv[i]).decode("utf-8", errors="replace")


if consecutive:
    slices = list(consecutive)
    if single_end:
        slices.append(len(body))
    last_slice = 0
    for cur in slices:
        part = body[last_slice:cur]
        segments.append({"start": (part[0] - TS_BEGIN) * 0.02, "end": (part[-1] - TS_BEGIN) * 0.02,
                         "text": text_of(part)})
        last_slice = cur
else:
    stamps = [t for t in body if t >= TS_BEGIN]
    end = 6.0
    if stamps and stamps[-1] != TS_BEGIN:
        end = (stamps[-1] - TS_BEGIN) * 0.02
    segments.append({"start": 0.0, "end": end, "text": text_of(body)})

frames = list(range(0, 3000, 61))
ref = {
    "mel_frames": frames,
    "mel": [[mel[m, f].item() for f in frames] for m in range(N_MELS)],
    "mel_max": mel.max().item(),
    "encoder_rows": list(range(0, 1500, 97)),
    "encoder": [enc[r].tolist() for r in range(0, 1500, 97)],
    "prompt": prompt,
    "step_logits": step_logits,
    "tokens": sampled,
    "avg_logprob": sum_logprob / (len([s for s in sampled if s != EOT]) + 1),
    "no_speech_prob": no_speech_prob,
    "segments": segments,
    "bpe": {"text": " the market price , said the teacher's students 123 x", "ids": None},
}
ref["bpe"]["ids"] = bpe_encode(ref["bpe"]["text"])
with open(os.path.join(out, "reference.json"), "w", encoding="utf-8") as f:
    json.dump(ref, f, ensure_ascii=False)
print("tokens", sampled)
print("segments", segments)
