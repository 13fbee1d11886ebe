#!/usr/bin/python3
# Builds the tiny random English→Chinese Marian model the translation tests load, in the hub layout of
# Helsinki-NLP/opus-mt-en-zh (config.json, generation_config.json, source.spm, target.spm, vocab.json,
# model.safetensors and pytorch_model.bin with the same tensors), and reference outputs computed with
# torch's own operations: the encoder output, the decoder logits of the first steps and beam results.
#
# Needs Debian's python3-torch and sentencepiece (spm_train, spm_encode); CI only reads what it wrote:
#   /usr/bin/python3 scripts/make-tiny-marian.py tests/recognition/data/tiny-marian
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

import torch
import torch.nn.functional as F

out = sys.argv[1] if len(sys.argv) > 1 else "tests/recognition/data/tiny-marian"
os.makedirs(out, exist_ok=True)
torch.manual_seed(40)
torch.set_num_threads(2)

ENGLISH = [
    "The lecture starts with the theory of markets.",
    "Students write notes while the teacher explains the price of goods.",
    "A market price is where supply meets demand.",
    "This is the end of the lecture, thank you for listening.",
    "Graphs and trees are data structures.",
    "We search the shortest path in a graph.",
]
CHINESE = [
    "讲座从市场理论开始。",
    "老师解释商品价格时学生记笔记。",
    "市场价格是供给与需求相遇的地方。",
    "讲座到此结束，谢谢大家。",
    "图和树是数据结构。",
    "我们在图中搜索最短路径。",
]

with tempfile.TemporaryDirectory() as tmp:
    for name, lines, size in (("source", ENGLISH, 80), ("target", CHINESE, 70)):
        corpus = os.path.join(tmp, name + ".txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write("\n".join(lines * 4) + "\n")
        subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(tmp, name),
                        "--vocab_size=%d" % size, "--model_type=unigram", "--character_coverage=1.0",
                        "--hard_vocab_limit=false", "--bos_id=-1", "--eos_id=1", "--unk_id=0",
                        "--minloglevel=2"], check=True, capture_output=True)
        with open(os.path.join(tmp, name + ".model"), "rb") as src, open(os.path.join(out, name + ".spm"), "wb") as dst:
            dst.write(src.read())


def pieces(model, text):
    r = subprocess.run(["spm_encode", "--model=" + os.path.join(out, model), "--output_format=piece"],
                       input=text + "\n", capture_output=True, text=True, check=True)
    return r.stdout.strip().split(" ")


def spm_pieces(model):
    r = subprocess.run(["spm_export_vocab", "--model=" + os.path.join(out, model)], capture_output=True, text=True,
                       check=True)
    return [line.split("\t")[0] for line in r.stdout.splitlines()]


# One vocabulary for both sides, as the opus-mt models have: </s> 0, <unk> 1, the pieces, <pad> last.
vocab = {"</s>": 0, "<unk>": 1}
for model in ("source.spm", "target.spm"):
    for p in spm_pieces(model):
        if p not in vocab and p not in ("<unk>", "<s>", "</s>"):
            vocab[p] = len(vocab)
PAD = len(vocab)
vocab["<pad>"] = PAD
V = len(vocab)
EOS, UNK = 0, 1
with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
    json.dump(vocab, f, ensure_ascii=False, indent=1)

D, HEADS, FFN, LAYERS, MAXPOS = 32, 4, 64, 2, 512
BEAMS, MAXLEN = 4, 24
config = {
    "architectures": ["MarianMTModel"], "model_type": "marian", "activation_function": "swish",
    "d_model": D, "encoder_attention_heads": HEADS, "decoder_attention_heads": HEADS,
    "encoder_ffn_dim": FFN, "decoder_ffn_dim": FFN, "encoder_layers": LAYERS, "decoder_layers": LAYERS,
    "max_position_embeddings": MAXPOS, "vocab_size": V, "scale_embedding": True, "normalize_before": False,
    "static_position_embeddings": True, "pad_token_id": PAD, "eos_token_id": EOS, "decoder_start_token_id": PAD,
    "bad_words_ids": [[PAD]], "num_beams": BEAMS, "max_length": 512, "share_encoder_decoder_embeddings": True,
}
generation = {"bad_words_ids": [[PAD]], "decoder_start_token_id": PAD, "eos_token_id": EOS, "pad_token_id": PAD,
              "forced_eos_token_id": EOS, "max_length": MAXLEN, "num_beams": BEAMS, "length_penalty": 1.0}
with open(os.path.join(out, "config.json"), "w") as f:
    json.dump(config, f, indent=1)
with open(os.path.join(out, "generation_config.json"), "w") as f:
    json.dump(generation, f, indent=1)


def sinusoids(n, d):
    pos = torch.arange(n, dtype=torch.float64)[:, None]
    j = torch.arange(d, dtype=torch.float64)[None, :]
    enc = pos / torch.pow(10000.0, 2 * torch.div(j, 2, rounding_mode="floor") / d)
    outp = torch.zeros(n, d, dtype=torch.float64)
    half = d // 2
    outp[:, :half] = torch.sin(enc[:, 0::2])
    outp[:, half:] = torch.cos(enc[:, 1::2])
    return outp.float()


W = {}


def lin(name, n_out, n_in):
    W[name + ".weight"] = torch.randn(n_out, n_in) / math.sqrt(n_in)
    W[name + ".bias"] = torch.randn(n_out) * 0.1


def ln(name):
    W[name + ".weight"] = 1.0 + 0.1 * torch.randn(D)
    W[name + ".bias"] = 0.02 * torch.randn(D)


def attn(prefix):
    for p in ("q_proj", "k_proj", "v_proj", "out_proj"):
        lin(prefix + "." + p, D, D)


shared = torch.randn(V, D) * 0.3
W["model.shared.weight"] = shared
W["model.encoder.embed_tokens.weight"] = shared
W["model.decoder.embed_tokens.weight"] = shared
W["model.encoder.embed_positions.weight"] = sinusoids(MAXPOS, D)
W["model.decoder.embed_positions.weight"] = sinusoids(MAXPOS, D)
for side in ("encoder", "decoder"):
    for i in range(LAYERS):
        p = "model.%s.layers.%d" % (side, i)
        attn(p + ".self_attn")
        ln(p + ".self_attn_layer_norm")
        if side == "decoder":
            attn(p + ".encoder_attn")
            ln(p + ".encoder_attn_layer_norm")
        lin(p + ".fc1", FFN, D)
        lin(p + ".fc2", D, FFN)
        ln(p + ".final_layer_norm")
W["final_logits_bias"] = torch.randn(1, V) * 0.2
W["final_logits_bias"][0, EOS] += 3.5  # so that translations end
# Weights that fp16 represents exactly (the engine keeps fp16 copies of the decoder's weights); the
# shared embedding stays one tensor under its three names.
with torch.no_grad():
    for name in W:
        W[name].copy_(W[name].half().float())
W["lm_head.weight"] = shared


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    seen = {}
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


# safetensors has no shared storage: the tied copies are written out separately, as the hub's files do.
write_safetensors(os.path.join(out, "model.safetensors"), {k: v.clone() for k, v in W.items()})
# The checkpoint keeps the ties (one storage for the shared embedding), as torch.save writes them.
torch.save({k: v for k, v in W.items()}, os.path.join(out, "pytorch_model.bin"))

# ----------------------------------------------------------------------------------------------
# Reference


def layer_norm(x, name):
    return F.layer_norm(x, (D,), W[name + ".weight"], W[name + ".bias"], eps=1e-5)


def linear(x, name):
    return F.linear(x, W[name + ".weight"], W[name + ".bias"])


def attention(x, kv, name, causal):
    q, k, v = linear(x, name + ".q_proj"), linear(kv, name + ".k_proj"), linear(kv, name + ".v_proj")
    hd = D // HEADS
    q = q.view(q.shape[0], HEADS, hd).transpose(0, 1)
    k = k.view(k.shape[0], HEADS, hd).transpose(0, 1)
    v = v.view(v.shape[0], HEADS, hd).transpose(0, 1)
    s = (q @ k.transpose(1, 2)) / math.sqrt(hd)
    if causal:
        n = s.shape[-1]
        s = s + torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    o = (torch.softmax(s, dim=-1) @ v).transpose(0, 1).reshape(x.shape[0], D)
    return linear(o, name + ".out_proj")


def encoder(ids):
    x = shared[ids] * math.sqrt(D) + W["model.encoder.embed_positions.weight"][: len(ids)]
    for i in range(LAYERS):
        p = "model.encoder.layers.%d" % i
        x = layer_norm(x + attention(x, x, p + ".self_attn", False), p + ".self_attn_layer_norm")
        x = layer_norm(x + linear(F.silu(linear(x, p + ".fc1")), p + ".fc2"), p + ".final_layer_norm")
    return x


def decoder(ids, enc):
    x = shared[ids] * math.sqrt(D) + W["model.decoder.embed_positions.weight"][: len(ids)]
    for i in range(LAYERS):
        p = "model.decoder.layers.%d" % i
        x = layer_norm(x + attention(x, x, p + ".self_attn", True), p + ".self_attn_layer_norm")
        x = layer_norm(x + attention(x, enc, p + ".encoder_attn", False), p + ".encoder_attn_layer_norm")
        x = layer_norm(x + linear(F.silu(linear(x, p + ".fc1")), p + ".fc2"), p + ".final_layer_norm")
    return x @ shared.T + W["final_logits_bias"][0]


def encode_text(text):
    return [vocab.get(p, UNK) for p in pieces("source.spm", text)] + [EOS]


def step_logprobs(tokens, enc, cur_len):
    logits = decoder(torch.tensor(tokens), enc)[-1].clone()
    logits[PAD] = float("-inf")
    if cur_len == MAXLEN - 1:  # the last place is the end
        keep = logits[EOS].item()
        logits[:] = float("-inf")
        logits[EOS] = keep
    return F.log_softmax(logits, dim=-1)


def beam_search(src_ids):
    enc = encoder(torch.tensor(src_ids))
    beams = [([PAD], 0.0)]
    finished = []  # (normalised score, tokens)
    worst = 1e9
    cur_len = 1
    while True:
        cands = []
        for b, (toks, score) in enumerate(beams):
            lp = step_logprobs(toks, enc, cur_len)
            for t in range(V):
                if lp[t].item() != float("-inf"):
                    cands.append((score + lp[t].item(), b, t))
        cands.sort(key=lambda c: (-c[0], c[1], c[2]))
        nxt = []
        for rank, (s, b, t) in enumerate(cands[: 2 * BEAMS]):
            if t == EOS:
                if rank >= BEAMS:
                    continue
                hyp = beams[b][0]
                norm = s / (len(hyp) ** 1.0)
                if len(finished) < BEAMS or norm > worst:
                    finished.append((norm, hyp[1:]))
                    finished.sort(key=lambda h: -h[0])
                    finished = finished[:BEAMS]
                    worst = finished[-1][0]
            else:
                nxt.append((beams[b][0] + [t], s))
            if len(nxt) == BEAMS:
                break
        beams = nxt
        cur_len += 1
        if not beams:
            break
        if len(finished) == BEAMS and worst >= beams[0][1] / (cur_len ** 1.0):
            break
        if cur_len >= MAXLEN:
            for toks, s in beams:
                norm = s / (len(toks) ** 1.0)
                if len(finished) < BEAMS or norm > worst:
                    finished.append((norm, toks[1:]))
                    finished.sort(key=lambda h: -h[0])
                    finished = finished[:BEAMS]
                    worst = finished[-1][0]
            break
    return finished[0]


inverse = {v: k for k, v in vocab.items()}
sentences = ["The market price of goods.", "Students write notes.", "Where supply meets demand in the lecture"]
ref = {"sentences": []}
for text in sentences:
    ids = encode_text(text)
    enc = encoder(torch.tensor(ids))
    score, best = beam_search(ids)
    steps = []
    toks = [PAD]
    for s in range(3):
        logits = decoder(torch.tensor(toks), enc)[-1]
        steps.append(logits.tolist())
        toks.append(int(torch.argmax(logits[:PAD])))
    ref["sentences"].append({
        "text": text, "ids": ids, "encoder": enc.tolist(), "greedy_prefix": toks, "step_logits": steps,
        "beam": best, "beam_score": score, "pieces": [inverse[t] for t in best if t not in (EOS, PAD)],
    })
with open(os.path.join(out, "reference.json"), "w", encoding="utf-8") as f:
    json.dump(ref, f, ensure_ascii=False)
for s in ref["sentences"]:
    print(s["text"], "->", s["beam"], "".join(s["pieces"]))
