// The PyTorch checkpoint reader: the zip container (stored entries only) and a pickle interpreter that
// knows only the data opcodes and a fixed list of globals, so that a checkpoint can never run code.
#include "recognition/inference/tensor_file.h"

#include "recognition/inference/checked_size.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace pelmor::inference {

namespace {

std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const unsigned char* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

struct Entry {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// The stored (uncompressed) entries of a zip archive, by name.
std::unordered_map<std::string, Entry> zipEntries(const unsigned char* base, std::size_t size, const std::string& path) {
    const auto bad = [&](const char* why) { return std::runtime_error(path + ": not a PyTorch checkpoint (" + why + ")"); };
    if (size < 22) throw bad("too short");
    std::size_t eocd = std::string::npos;
    for (std::size_t i = size - 22 + 1; i-- > 0 && size - i <= 22 + 65535;)
        if (u32(base + i) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) throw bad("no zip directory");
    const std::size_t count = u16(base + eocd + 10);
    std::size_t at = u32(base + eocd + 16);
    std::unordered_map<std::string, Entry> entries;
    // The directory's offsets and sizes are 16- and 32-bit fields: sums of a few of them fit a size_t.
    for (std::size_t n = 0; n < count; ++n) {
        if (at + 46 > size || u32(base + at) != 0x02014b50) throw bad("broken zip directory");
        const std::uint16_t method = u16(base + at + 10);
        const std::uint32_t compressed = u32(base + at + 20), plain = u32(base + at + 24);
        const std::size_t nameLen = u16(base + at + 28), extraLen = u16(base + at + 30), commentLen = u16(base + at + 32);
        const std::uint32_t local = u32(base + at + 42);
        if (at + 46 + nameLen > size) throw bad("broken zip directory");
        const std::string name(reinterpret_cast<const char*>(base + at + 46), nameLen);
        at += 46 + nameLen + extraLen + commentLen;
        if (compressed == 0xffffffffu || local == 0xffffffffu) throw bad("zip64 archives are not supported");
        if (method != 0 || compressed != plain) continue; // only stored entries hold tensor data
        if (std::size_t(local) + 30 > size || u32(base + local) != 0x04034b50) throw bad("broken zip entry");
        const std::size_t start = std::size_t(local) + 30 + u16(base + local + 26) + u16(base + local + 28);
        if (start + compressed > size) throw bad("zip entry outside the file");
        entries[name] = {base + start, compressed};
    }
    return entries;
}

// A pickled value: only what a state dict of tensors contains. Values live in one arena and name each
// other by index, so that nothing ever recurses over the data: freeing is flat, and a hostile nest of
// lists is only a long vector. A container takes values only until it is itself placed in another, so
// its depth, counted as it fills, stays exact and the values can form no cycle.
using Ref = std::uint32_t;
struct Value {
    enum class Kind : std::uint8_t { none, boolean, integer, real, string, tuple, list, dict, global, storage, tensor } kind = Kind::none;
    bool placed = false;     // inside another value: frozen from then on
    std::uint16_t depth = 0; // levels of values below this one
    std::int64_t i = 0;      // integer; storage: element count; tensor: storage offset
    std::string s, s2;       // string; global module/name; storage key/type
    std::vector<Ref> items;  // tuple, list; a dict's keys and values in turn; tensor: its storage
    std::vector<std::int64_t> shape, stride; // tensor
};

// A state dict nests a handful of levels (dict → tensor → argument tuple → shape tuple).
constexpr std::uint16_t maxDepth = 64;

// What the values of a pickle may take: a fixed allowance, which holds the state dict of any model with
// thousands of tensors (about 3 KB each), and a little more per byte of pickle. A hostile pickle spends one
// byte on each empty tuple, some 150 bytes in memory.
constexpr std::size_t heldPerByte = 8;
constexpr std::size_t heldAllowance = 64 << 20;

class Unpickler {
public:
    Unpickler(const unsigned char* p, std::size_t n) : p_(p), n_(n), budget_(heldAllowance + heldPerByte * n) {}
    Ref run();
    const Value& value(Ref r) const { return values_[r]; }

private:
    Value& at(Ref r) { return values_[r]; }
    const Value& at(Ref r) const { return values_[r]; }
    // Counts `bytes` more as held; past the budget the pickle is refused before anything grows.
    void hold(std::size_t bytes) {
        held_ += bytes;
        if (held_ > budget_)
            throw std::runtime_error("pickle needs more than " + std::to_string(budget_ >> 20) +
                                     " MiB of memory for its " + std::to_string(n_) + " bytes; no state dict does");
    }
    Ref make(Value::Kind k) {
        if (values_.size() >= std::numeric_limits<Ref>::max()) throw std::runtime_error("pickle too large");
        hold(sizeof(Value));
        values_.emplace_back().kind = k;
        return Ref(values_.size() - 1);
    }
    Ref push(Value::Kind k) {
        const Ref r = make(k);
        pushRef(r);
        return r;
    }
    void pushRef(Ref r) {
        hold(sizeof(Ref));
        stack_.push_back(r);
    }
    // Puts `x` into the container `into` (as an item, a key or a value).
    void place(Ref into, Ref x) {
        Value& c = at(into);
        if (c.placed || into == x) throw std::runtime_error("pickle changes a value inside another (a recursive structure)");
        const std::uint16_t depth = std::uint16_t(std::max<unsigned>(c.depth, at(x).depth + 1u));
        if (depth > maxDepth)
            throw std::runtime_error("pickle nests values deeper than " + std::to_string(maxDepth) + " levels");
        hold(sizeof(Ref));
        at(x).placed = true;
        c.depth = depth;
        c.items.push_back(x);
    }
    void need(std::size_t k) const {
        if (k > n_ - at_) throw std::runtime_error("pickle ends early");
    }
    Ref pop() {
        if (stack_.empty()) throw std::runtime_error("pickle stack underflow");
        const Ref v = stack_.back();
        stack_.pop_back();
        return v;
    }
    Ref top(Value::Kind k, const char* what) const {
        if (stack_.empty() || at(stack_.back()).kind != k) throw std::runtime_error(std::string("bad ") + what + " in pickle");
        return stack_.back();
    }
    std::vector<Ref> popMark() {
        if (marks_.empty()) throw std::runtime_error("pickle without mark");
        const std::size_t m = marks_.back();
        marks_.pop_back();
        if (m > stack_.size()) throw std::runtime_error("pickle mark past the stack");
        std::vector<Ref> items(stack_.begin() + std::ptrdiff_t(m), stack_.end());
        stack_.resize(m);
        return items;
    }
    void pushTuple(const std::vector<Ref>& items) {
        const Ref t = push(Value::Kind::tuple);
        for (const Ref x : items) place(t, x);
    }
    std::string str(std::size_t len) {
        need(len);
        hold(len);
        std::string s(reinterpret_cast<const char*>(p_ + at_), len);
        at_ += len;
        return s;
    }
    std::string line() {
        const std::size_t start = at_;
        while (at_ < n_ && p_[at_] != '\n') ++at_;
        if (at_ >= n_) throw std::runtime_error("pickle ends early");
        hold(at_ - start);
        return std::string(reinterpret_cast<const char*>(p_ + start), at_++ - start);
    }
    void pushInteger(std::int64_t v) { at(push(Value::Kind::integer)).i = v; }
    void pushString(std::string s) { at(push(Value::Kind::string)).s = std::move(s); }
    std::vector<std::int64_t> intsOf(Ref r) const;
    Ref call(Ref fn, Ref args);
    Ref storage(Ref pid);

    const unsigned char* p_;
    std::size_t n_, at_ = 0;
    // Bytes held by the values, the stack, the marks and the memo, counted as they grow.
    std::size_t budget_, held_ = 0;
    std::deque<Value> values_; // grows by blocks: never twice its size while it moves
    std::vector<Ref> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint32_t, Ref> memo_;
};

std::vector<std::int64_t> Unpickler::intsOf(Ref r) const {
    const Value& v = at(r);
    std::vector<std::int64_t> out;
    if (v.kind != Value::Kind::tuple && v.kind != Value::Kind::list) throw std::runtime_error("expected a tuple of integers");
    for (const Ref x : v.items) {
        if (at(x).kind != Value::Kind::integer) throw std::runtime_error("expected a tuple of integers");
        out.push_back(at(x).i);
    }
    return out;
}

Ref Unpickler::call(Ref fn, Ref args) {
    if (at(fn).kind != Value::Kind::global || at(args).kind != Value::Kind::tuple) throw std::runtime_error("bad call in pickle");
    const std::string what = at(fn).s + "." + at(fn).s2;
    const std::vector<Ref> a = at(args).items;
    if (what == "collections.OrderedDict" || what == "builtins.dict") return make(Value::Kind::dict);
    if (what == "torch._utils._rebuild_tensor_v2" || what == "torch._utils._rebuild_tensor") {
        if (a.size() < 4 || at(a[0]).kind != Value::Kind::storage || at(a[1]).kind != Value::Kind::integer)
            throw std::runtime_error("bad tensor in pickle");
        const Ref t = make(Value::Kind::tensor);
        at(t).shape = intsOf(a[2]);
        at(t).stride = intsOf(a[3]);
        at(t).i = at(a[1]).i;
        place(t, a[0]);
        return t;
    }
    if (what == "torch._utils._rebuild_parameter") {
        if (a.empty() || at(a[0]).kind != Value::Kind::tensor) throw std::runtime_error("bad parameter in pickle");
        return a[0];
    }
    throw std::runtime_error("the checkpoint calls " + what + ", which a state dict never needs");
}

// BINPERSID's ('storage', <type global>, key, location, numel).
Ref Unpickler::storage(Ref pid) {
    const Value& id = at(pid);
    if (id.kind != Value::Kind::tuple || id.items.size() < 5 || at(id.items[0]).s != "storage" ||
        at(id.items[1]).kind != Value::Kind::global || at(id.items[2]).kind != Value::Kind::string)
        throw std::runtime_error("bad storage reference in pickle");
    std::string key = at(id.items[2]).s, type = at(id.items[1]).s2;
    const std::int64_t count = at(id.items[4]).i;
    const Ref st = make(Value::Kind::storage); // from here on `id` may have moved
    at(st).s = std::move(key);
    at(st).s2 = std::move(type);
    at(st).i = count;
    return st;
}

Ref Unpickler::run() {
    for (;;) {
        need(1);
        const unsigned char op = p_[at_++];
        switch (op) {
        case 0x80: need(1); ++at_; break;                  // PROTO
        case 0x95: need(8); at_ += 8; break;               // FRAME
        case '}': push(Value::Kind::dict); break;
        case ']': push(Value::Kind::list); break;
        case ')': push(Value::Kind::tuple); break;
        case '(': hold(sizeof(std::size_t)); marks_.push_back(stack_.size()); break;
        case 'N': push(Value::Kind::none); break;
        case 0x88: case 0x89: at(push(Value::Kind::boolean)).i = op == 0x88; break;
        case 'J': need(4); pushInteger(std::int32_t(u32(p_ + at_))); at_ += 4; break;
        case 'K': need(1); pushInteger(p_[at_++]); break;
        case 'M': need(2); pushInteger(u16(p_ + at_)); at_ += 2; break;
        case 0x8a: { // LONG1
            need(1);
            const std::size_t len = p_[at_++];
            need(len);
            if (len > 8) throw std::runtime_error("integer too large in pickle");
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < len; ++i) v |= std::uint64_t(p_[at_ + i]) << (8 * i);
            if (len > 0 && len < 8 && (p_[at_ + len - 1] & 0x80)) v -= std::uint64_t(1) << (8 * len);
            at_ += len;
            pushInteger(std::int64_t(v));
            break;
        }
        case 'G': need(8); push(Value::Kind::real); at_ += 8; break; // a float's value is never needed
        case 'X': { need(4); const std::size_t len = u32(p_ + at_); at_ += 4; pushString(str(len)); break; }
        case 0x8c: { need(1); const std::size_t len = p_[at_++]; pushString(str(len)); break; }
        case 'c': {
            std::string module = line(), name = line();
            const Ref g = push(Value::Kind::global);
            at(g).s = std::move(module);
            at(g).s2 = std::move(name);
            break;
        }
        case 'q': case 'r': {
            std::uint32_t key;
            if (op == 'q') { need(1); key = p_[at_++]; } else { need(4); key = u32(p_ + at_); at_ += 4; }
            if (stack_.empty()) {
                memo_.erase(key);
            } else {
                if (!memo_.contains(key)) hold(64); // a node of the map
                memo_[key] = stack_.back();
            }
            break;
        }
        case 'h': case 'j': {
            std::uint32_t key;
            if (op == 'h') { need(1); key = p_[at_++]; } else { need(4); key = u32(p_ + at_); at_ += 4; }
            const auto it = memo_.find(key);
            if (it == memo_.end()) throw std::runtime_error("pickle refers to an unknown memo");
            pushRef(it->second);
            break;
        }
        case 't': pushTuple(popMark()); break;
        case 0x85: case 0x86: case 0x87: {
            const std::size_t k = op - 0x84;
            if (stack_.size() < k) throw std::runtime_error("pickle stack underflow");
            const std::vector<Ref> items(stack_.end() - std::ptrdiff_t(k), stack_.end());
            stack_.resize(stack_.size() - k);
            pushTuple(items);
            break;
        }
        case 'a': { const Ref x = pop(); place(top(Value::Kind::list, "list"), x); break; }
        case 'e': { const std::vector<Ref> xs = popMark(); const Ref l = top(Value::Kind::list, "list"); for (const Ref x : xs) place(l, x); break; }
        case 's': case 'u': {
            std::vector<Ref> kv;
            if (op == 's') { const Ref v = pop(); kv = {pop(), v}; } else kv = popMark();
            const Ref d = top(Value::Kind::dict, "dict");
            if (kv.size() % 2) throw std::runtime_error("bad dict in pickle");
            for (const Ref x : kv) place(d, x);
            break;
        }
        case 'R': { const Ref args = pop(); const Ref fn = pop(); pushRef(call(fn, args)); break; }
        case 'b': pop(); break; // BUILD: object state (an OrderedDict's _metadata) is not needed
        case 'Q': pushRef(storage(pop())); break; // BINPERSID
        case '.': if (stack_.empty()) throw std::runtime_error("empty pickle"); return stack_.back();
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            throw std::runtime_error(std::string("unsupported pickle opcode ") + hex);
        }
        }
    }
}

} // namespace

TensorFile TensorFile::readPytorchCheckpoint(const std::string& path) {
    MappedModelFile m = mapModelFile(path);
    return fromPytorchCheckpoint(std::move(m.owner), m.bytes, m.size, path);
}

TensorFile TensorFile::fromPytorchCheckpoint(std::shared_ptr<const void> owner, const unsigned char* base, std::size_t size,
                                             const std::string& path) {
    const auto entries = zipEntries(base, size, path);

    std::string prefix;
    for (const auto& [name, entry] : entries)
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, "data.pkl") == 0) prefix = name.substr(0, name.size() - 8);
    const auto pkl = entries.find(prefix + "data.pkl");
    if (pkl == entries.end()) throw std::runtime_error(path + ": no data.pkl in the checkpoint");
    Unpickler pickle(pkl->second.data, pkl->second.size);
    Ref rootRef;
    try {
        rootRef = pickle.run();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    const Value& root = pickle.value(rootRef);
    if (root.kind != Value::Kind::dict) throw std::runtime_error(path + ": the checkpoint is not a state dict");

    TensorFile file;
    auto& tensors = file.tensors_;
    for (std::size_t k = 0; k + 1 < root.items.size(); k += 2) {
        const Value& key = pickle.value(root.items[k]);
        const Value& t = pickle.value(root.items[k + 1]);
        if (key.kind != Value::Kind::string || t.kind != Value::Kind::tensor) continue;
        const std::string& name = key.s;
        const Value& storage = pickle.value(t.items.at(0));
        TensorView view;
        std::size_t element = 4;
        const std::string& type = storage.s2;
        if (type == "FloatStorage") view.dtype = DType::f32;
        else if (type == "HalfStorage") { view.dtype = DType::f16; element = 2; }
        else if (type == "BFloat16Storage") { view.dtype = DType::bf16; element = 2; }
        else if (type == "DoubleStorage") { view.dtype = DType::f64; element = 8; }
        else if (type == "LongStorage") { view.dtype = DType::i64; element = 8; }
        else continue; // other buffers are not weights
        view.shape = t.shape;
        const auto bytes = tensorBytes(t.shape, element);
        if (!bytes) throw std::runtime_error(path + ": tensor " + name + " has a bad or too large shape");
        // Only contiguous row-major tensors: every weight a model saves is one.
        std::optional<std::size_t> expect = 1;
        for (std::size_t i = t.shape.size(); i-- > 0;) {
            if (t.shape[i] != 1 && (i >= t.stride.size() || !expect || t.stride[i] < 0 || std::size_t(t.stride[i]) != *expect))
                throw std::runtime_error(path + ": tensor " + name + " is not contiguous");
            if (expect) expect = checkedMul(*expect, std::size_t(t.shape[i]));
        }
        const auto data = entries.find(prefix + "data/" + storage.s);
        if (data == entries.end()) throw std::runtime_error(path + ": storage of " + name + " is missing");
        const auto start = t.i < 0 ? std::nullopt : checkedMul(std::size_t(t.i), element);
        const auto end = start ? checkedAdd(*start, *bytes) : std::nullopt;
        if (!end || *end > data->second.size)
            throw std::runtime_error(path + ": tensor " + name + " lies outside its storage");
        view.bytes = *bytes;
        view.data = data->second.data + *start;
        tensors[name] = std::move(view);
    }
    file.mapping_ = std::move(owner);
    return file;
}

} // namespace pelmor::inference
