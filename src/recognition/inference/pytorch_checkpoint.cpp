// The PyTorch checkpoint reader: the zip container (stored entries only) and a pickle interpreter that
// knows only the data opcodes and a fixed list of globals, so that a checkpoint can never run code.
#include "recognition/inference/tensor_file.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace pelmor::inference {

struct TensorFileAccess {
    static std::shared_ptr<void>& mapping(TensorFile& f);
    static std::map<std::string, TensorView>& tensors(TensorFile& f);
};

namespace {

struct MappedFile {
    void* address = nullptr;
    std::size_t size = 0;
    ~MappedFile() {
        if (address && address != MAP_FAILED) munmap(address, size);
    }
};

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

// A pickled value: only what a state dict of tensors contains.
struct Value;
using ValuePtr = std::shared_ptr<Value>;
struct Value {
    enum class Kind { none, boolean, integer, real, string, tuple, list, dict, global, storage, tensor, mark } kind = Kind::none;
    std::int64_t i = 0;
    double d = 0;
    std::string s, s2;                                // string; global module/name; storage key/type
    std::vector<ValuePtr> items;                      // tuple, list
    std::vector<std::pair<ValuePtr, ValuePtr>> pairs; // dict
    // tensor
    ValuePtr storage;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape, stride;
};

ValuePtr make(Value::Kind k) {
    auto v = std::make_shared<Value>();
    v->kind = k;
    return v;
}

std::vector<std::int64_t> intsOf(const ValuePtr& v) {
    std::vector<std::int64_t> out;
    if (!v || (v->kind != Value::Kind::tuple && v->kind != Value::Kind::list)) throw std::runtime_error("expected a tuple of integers");
    for (const auto& x : v->items) {
        if (x->kind != Value::Kind::integer) throw std::runtime_error("expected a tuple of integers");
        out.push_back(x->i);
    }
    return out;
}

ValuePtr unpickle(const unsigned char* p, std::size_t n) {
    std::vector<ValuePtr> stack;
    std::vector<std::size_t> marks;
    std::unordered_map<std::uint32_t, ValuePtr> memo;
    std::size_t at = 0;
    const auto need = [&](std::size_t k) {
        if (at + k > n) throw std::runtime_error("pickle ends early");
    };
    const auto pop = [&] {
        if (stack.empty()) throw std::runtime_error("pickle stack underflow");
        ValuePtr v = stack.back();
        stack.pop_back();
        return v;
    };
    const auto popMark = [&] {
        if (marks.empty()) throw std::runtime_error("pickle without mark");
        const std::size_t m = marks.back();
        marks.pop_back();
        if (m > stack.size()) throw std::runtime_error("pickle mark past the stack");
        std::vector<ValuePtr> items(stack.begin() + std::ptrdiff_t(m), stack.end());
        stack.resize(m);
        return items;
    };
    const auto str = [&](std::size_t len) {
        need(len);
        const std::string s(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return s;
    };
    const auto line = [&] {
        const std::size_t start = at;
        while (at < n && p[at] != '\n') ++at;
        if (at >= n) throw std::runtime_error("pickle ends early");
        return std::string(reinterpret_cast<const char*>(p + start), at++ - start);
    };
    const auto setItems = [&](const ValuePtr& dict, const std::vector<ValuePtr>& kv) {
        if (dict->kind != Value::Kind::dict || kv.size() % 2) throw std::runtime_error("bad dict in pickle");
        for (std::size_t i = 0; i < kv.size(); i += 2) dict->pairs.emplace_back(kv[i], kv[i + 1]);
    };
    const auto call = [&](const ValuePtr& fn, const ValuePtr& args) -> ValuePtr {
        if (fn->kind != Value::Kind::global || args->kind != Value::Kind::tuple) throw std::runtime_error("bad call in pickle");
        const std::string what = fn->s + "." + fn->s2;
        if (what == "collections.OrderedDict" || what == "builtins.dict") return make(Value::Kind::dict);
        if (what == "torch._utils._rebuild_tensor_v2" || what == "torch._utils._rebuild_tensor") {
            if (args->items.size() < 4 || args->items[0]->kind != Value::Kind::storage)
                throw std::runtime_error("bad tensor in pickle");
            auto t = make(Value::Kind::tensor);
            t->storage = args->items[0];
            t->offset = args->items[1]->i;
            t->shape = intsOf(args->items[2]);
            t->stride = intsOf(args->items[3]);
            return t;
        }
        if (what == "torch._utils._rebuild_parameter") {
            if (args->items.empty() || args->items[0]->kind != Value::Kind::tensor) throw std::runtime_error("bad parameter in pickle");
            return args->items[0];
        }
        throw std::runtime_error("the checkpoint calls " + what + ", which a state dict never needs");
    };

    for (;;) {
        need(1);
        const unsigned char op = p[at++];
        switch (op) {
        case 0x80: need(1); ++at; break;                  // PROTO
        case 0x95: need(8); at += 8; break;               // FRAME
        case '}': stack.push_back(make(Value::Kind::dict)); break;
        case ']': stack.push_back(make(Value::Kind::list)); break;
        case ')': stack.push_back(make(Value::Kind::tuple)); break;
        case '(': marks.push_back(stack.size()); break;
        case 'N': stack.push_back(make(Value::Kind::none)); break;
        case 0x88: case 0x89: {
            auto v = make(Value::Kind::boolean);
            v->i = op == 0x88;
            stack.push_back(v);
            break;
        }
        case 'J': { need(4); auto v = make(Value::Kind::integer); v->i = std::int32_t(u32(p + at)); at += 4; stack.push_back(v); break; }
        case 'K': { need(1); auto v = make(Value::Kind::integer); v->i = p[at++]; stack.push_back(v); break; }
        case 'M': { need(2); auto v = make(Value::Kind::integer); v->i = u16(p + at); at += 2; stack.push_back(v); break; }
        case 0x8a: { // LONG1
            need(1);
            const std::size_t len = p[at++];
            need(len);
            if (len > 8) throw std::runtime_error("integer too large in pickle");
            std::int64_t v = 0;
            for (std::size_t i = 0; i < len; ++i) v |= std::int64_t(p[at + i]) << (8 * i);
            if (len > 0 && len < 8 && (p[at + len - 1] & 0x80)) v -= std::int64_t(1) << (8 * len);
            at += len;
            auto x = make(Value::Kind::integer);
            x->i = v;
            stack.push_back(x);
            break;
        }
        case 'G': {
            need(8);
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | p[at + std::size_t(i)];
            at += 8;
            auto v = make(Value::Kind::real);
            std::memcpy(&v->d, &bits, 8);
            stack.push_back(v);
            break;
        }
        case 'X': { need(4); const std::size_t len = u32(p + at); at += 4; auto v = make(Value::Kind::string); v->s = str(len); stack.push_back(v); break; }
        case 0x8c: { need(1); const std::size_t len = p[at++]; auto v = make(Value::Kind::string); v->s = str(len); stack.push_back(v); break; }
        case 'c': { auto v = make(Value::Kind::global); v->s = line(); v->s2 = line(); stack.push_back(v); break; }
        case 'q': need(1); memo[p[at++]] = stack.empty() ? nullptr : stack.back(); break;
        case 'r': need(4); memo[u32(p + at)] = stack.empty() ? nullptr : stack.back(); at += 4; break;
        case 'h': case 'j': {
            std::uint32_t key;
            if (op == 'h') { need(1); key = p[at++]; } else { need(4); key = u32(p + at); at += 4; }
            const auto it = memo.find(key);
            if (it == memo.end() || !it->second) throw std::runtime_error("pickle refers to an unknown memo");
            stack.push_back(it->second);
            break;
        }
        case 't': { auto v = make(Value::Kind::tuple); v->items = popMark(); stack.push_back(v); break; }
        case 0x85: case 0x86: case 0x87: {
            const std::size_t k = op - 0x84;
            if (stack.size() < k) throw std::runtime_error("pickle stack underflow");
            auto v = make(Value::Kind::tuple);
            v->items.assign(stack.end() - std::ptrdiff_t(k), stack.end());
            stack.resize(stack.size() - k);
            stack.push_back(v);
            break;
        }
        case 'a': { auto x = pop(); auto l = stack.empty() ? nullptr : stack.back(); if (!l || l->kind != Value::Kind::list) throw std::runtime_error("bad list in pickle"); l->items.push_back(x); break; }
        case 'e': { auto xs = popMark(); auto l = stack.empty() ? nullptr : stack.back(); if (!l || l->kind != Value::Kind::list) throw std::runtime_error("bad list in pickle"); for (auto& x : xs) l->items.push_back(x); break; }
        case 's': { auto v = pop(); auto k = pop(); if (stack.empty()) throw std::runtime_error("bad dict in pickle"); setItems(stack.back(), {k, v}); break; }
        case 'u': { auto kv = popMark(); if (stack.empty()) throw std::runtime_error("bad dict in pickle"); setItems(stack.back(), kv); break; }
        case 'R': { auto args = pop(); auto fn = pop(); stack.push_back(call(fn, args)); break; }
        case 'b': pop(); break; // BUILD: object state (an OrderedDict's _metadata) is not needed
        case 'Q': { // BINPERSID: ('storage', <type global>, key, location, numel)
            auto pid = pop();
            if (pid->kind != Value::Kind::tuple || pid->items.size() < 5 || pid->items[0]->s != "storage" ||
                pid->items[1]->kind != Value::Kind::global || pid->items[2]->kind != Value::Kind::string)
                throw std::runtime_error("bad storage reference in pickle");
            auto st = make(Value::Kind::storage);
            st->s = pid->items[2]->s;
            st->s2 = pid->items[1]->s2;
            st->i = pid->items[4]->i;
            stack.push_back(st);
            break;
        }
        case '.': if (stack.empty()) throw std::runtime_error("empty pickle"); return stack.back();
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    auto m = std::make_shared<MappedFile>();
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        m->size = std::size_t(st.st_size);
        m->address = mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (!m->address || m->address == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    const auto* base = static_cast<const unsigned char*>(m->address);
    const auto entries = zipEntries(base, m->size, path);

    std::string prefix;
    for (const auto& [name, entry] : entries)
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, "data.pkl") == 0) prefix = name.substr(0, name.size() - 8);
    const auto pkl = entries.find(prefix + "data.pkl");
    if (pkl == entries.end()) throw std::runtime_error(path + ": no data.pkl in the checkpoint");
    ValuePtr root;
    try {
        root = unpickle(pkl->second.data, pkl->second.size);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    if (root->kind != Value::Kind::dict) throw std::runtime_error(path + ": the checkpoint is not a state dict");

    TensorFile file;
    auto& tensors = TensorFileAccess::tensors(file);
    for (const auto& [key, value] : root->pairs) {
        if (key->kind != Value::Kind::string || value->kind != Value::Kind::tensor) continue;
        const Value& t = *value;
        TensorView view;
        std::size_t element = 4;
        const std::string& type = t.storage->s2;
        if (type == "FloatStorage") view.dtype = DType::f32;
        else if (type == "HalfStorage") { view.dtype = DType::f16; element = 2; }
        else if (type == "BFloat16Storage") { view.dtype = DType::bf16; element = 2; }
        else if (type == "DoubleStorage") { view.dtype = DType::f64; element = 8; }
        else if (type == "LongStorage") { view.dtype = DType::i64; element = 8; }
        else continue; // other buffers are not weights
        view.shape = t.shape;
        // Only contiguous row-major tensors: every weight a model saves is one.
        std::int64_t expect = 1;
        for (std::size_t i = t.shape.size(); i-- > 0;) {
            if (t.shape[i] != 1 && (i >= t.stride.size() || t.stride[i] != expect))
                throw std::runtime_error(path + ": tensor " + key->s + " is not contiguous");
            expect *= t.shape[i];
        }
        const auto data = entries.find(prefix + "data/" + t.storage->s);
        if (data == entries.end()) throw std::runtime_error(path + ": storage of " + key->s + " is missing");
        view.bytes = view.count() * element;
        const std::size_t start = std::size_t(t.offset) * element;
        if (t.offset < 0 || start + view.bytes > data->second.size)
            throw std::runtime_error(path + ": tensor " + key->s + " lies outside its storage");
        view.data = data->second.data + start;
        tensors[key->s] = std::move(view);
    }
    TensorFileAccess::mapping(file) = m;
    return file;
}

} // namespace pelmor::inference
