#!/usr/bin/python3
# Writes the model readers' seeds of the fuzz corpus: tiny valid files of each kind, small enough that
# mutations reach every part of them. The lesson logs' and the answers' seeds are written by hand.
#   /usr/bin/python3 tests/fuzz/make_seeds.py tests/fuzz/corpus
import json
import os
import struct
import sys
import zipfile

out = sys.argv[1] if len(sys.argv) > 1 else "tests/fuzz/corpus"


def write(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


# safetensors: an 8-byte header length, the JSON header, the data.
def safetensors(tensors):
    header, data = {"__metadata__": {"format": "pt"}}, b""
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    return struct.pack("<Q", len(h)) + h + data


write("safetensors", "tensors.safetensors", safetensors([
    ("a", "F32", [2, 2], struct.pack("<4f", 1.5, -2.0, 0.25, 3.0)),
    ("b", "F16", [3], struct.pack("<3H", 0x3C00, 0xC000, 0x0001)),
    ("c", "BF16", [1, 2], struct.pack("<2H", 0x3FC0, 0x4049)),
    ("d", "I64", [1], struct.pack("<q", -7)),
    ("e", "U8", [0], b""),
]))


# A state dict as torch.save writes it (pickle protocol 2): an OrderedDict of tensors over storages, a
# parameter, a tensor shared under two names, and the state dict's _metadata applied by BUILD.
def text(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def small(n):
    return b"K" + bytes([n]) if n < 256 else b"M" + struct.pack("<H", n)


memo = [0]


def put():
    memo[0] += 1
    return b"q" + bytes([memo[0] - 1])


def tensor(key, storage, kind, numel, offset, shape):
    stride, s = [], 1
    for d in reversed(shape):
        stride.insert(0, s)
        s *= d
    ints = lambda xs: b"(" + b"".join(small(x) for x in xs) + b"t"
    return (b"ctorch._utils\n_rebuild_tensor_v2\n" + put() + b"((" + text("storage") + b"ctorch\n" + kind.encode() +
            b"\n" + put() + text(storage) + text("cpu") + small(numel) + b"t" + put() + b"Q" + small(offset) +
            ints(shape) + put() + ints(stride) + put() + b"\x89ccollections\nOrderedDict\n" + put() + b")R" + put() +
            b"t" + put() + b"R" + put())


def state_dict():
    p = b"\x80\x02ccollections\nOrderedDict\n" + put() + b")R" + put() + b"(" + text("w") + put()
    p += tensor("w", "0", "FloatStorage", 6, 0, [2, 3])
    w = memo[0] - 1
    p += text("b") + put() + b"ctorch._utils\n_rebuild_parameter\n" + put() + b"("
    p += tensor("b", "1", "HalfStorage", 4, 1, [3]) + b"\x88ccollections\nOrderedDict\n" + put() + b")R" + put() + b"tR" + put()
    p += text("tied") + put() + b"h" + bytes([w])  # "w" again, by a memo reference
    p += text("steps") + put() + tensor("steps", "2", "LongStorage", 1, 0, [])
    p += b"u}" + put() + text("_metadata") + put() + b"ccollections\nOrderedDict\n" + put() + b")R" + put()
    p += b"(" + text("") + put() + b"}" + put() + text("version") + put() + b"K\x01su" + b"sb."
    return p


pickle = state_dict()
storages = {"0": struct.pack("<6f", *range(6)), "1": struct.pack("<4H", 0, 0x3C00, 0x4000, 0x4200),
            "2": struct.pack("<q", 1000)}
write("pickle", "state_dict.pkl", pickle)
path = os.path.join(out, "checkpoint", "pytorch_model.bin")
os.makedirs(os.path.dirname(path), exist_ok=True)
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    z.writestr("archive/data.pkl", pickle)
    for key, raw in storages.items():
        z.writestr("archive/data/" + key, raw)
    z.writestr("archive/version", "3\n")

# The byte-level BPE tokenizer's files: a few byte tokens, merges and added tokens.
vocab = {"Ġ": 0, "t": 1, "h": 2, "e": 3, "Ġt": 4, "he": 5, "Ġthe": 6, "a": 7, "!": 8, "1": 9, "2": 10, "3": 11}
merges = ["Ġ t", "h e", "Ġt he"]
added = {"<|endoftext|>": 12, "<|startoftranscript|>": 13}
write("tokenizer-files", "vocab-merges-added.txt",
      (json.dumps(vocab, ensure_ascii=False) + "\n----\n#version: 0.2\n" + "\n".join(merges) + "\n----\n" +
       json.dumps(added)).encode())
write("tokenizer-files", "vocab-merges.txt",
      (json.dumps(vocab, ensure_ascii=False) + "\n----\n" + "\r\n".join(merges) + "\r\n").encode())
write("tokenizer-json", "tokenizer.json", json.dumps({
    "model": {"type": "BPE", "vocab": vocab, "merges": merges[:2] + [["Ġt", "he"]]},
    "added_tokens": [{"id": v, "content": k, "special": True} for k, v in added.items()],
}, ensure_ascii=False).encode())
