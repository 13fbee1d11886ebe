/*
 * Maps a model file read-only into memory, turns its safetensors header into named tensor views,
 * and copies tensors out as 32-bit floats on request. Reading from a path maps the file and passes
 * the bytes to the parser, which can equally be given bytes held by another owner. Views point
 * into those bytes instead of copying them, so they hold only while the owner kept beside them is
 * alive. Shapes, offsets and byte sizes are checked while parsing, and the later conversions rely
 * on that. Failures are reported by throwing std::runtime_error.
 */
#include "recognition/inference/tensor_file.h"

#include "recognition/inference/checked_size.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::inference {

namespace {

// Bytes per element, which the parser multiplies by the shape to check a tensor's byte range.
std::size_t dtypeSize(DType t) {
    switch (t) {
    case DType::f32: case DType::i32: return 4;
    case DType::f16: case DType::bf16: return 2;
    case DType::f64: case DType::i64: return 8;
    case DType::u8: case DType::bool8: return 1;
    }
    return 1;
}

// Owns one mapped region and unmaps it when the last shared owner lets go. The address stays null
// for an empty file and is MAP_FAILED when mmap fails; neither may reach munmap.
struct Mapping {
    void* address = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (address && address != MAP_FAILED) munmap(address, size);
    }
};


// A whole number in the header (a dimension or an offset): JSON numbers are doubles, and only those up
// to 2^53 are exact.
std::optional<std::size_t> wholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // Written as a negated range test so that a NaN is refused too; it must come before the cast,
    // which is undefined for a double outside the integer's range. 3.5 fails on the floor, −1 on
    // the range.
    if (!(d >= 0 && d <= 9007199254740992.0) || std::floor(d) != d) return std::nullopt;
    return std::size_t(d);
}

} // namespace

MappedModelFile mapModelFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot read " + path);
    }
    auto m = std::make_shared<Mapping>();
    m->size = std::size_t(st.st_size);
    // mmap rejects a length of zero, so an empty file comes back as a null pointer with size 0,
    // which the parser's minimum-length test turns away before reading a byte.
    if (m->size > 0) {
        m->address = mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m->address == MAP_FAILED) {
            ::close(fd);
            throw std::runtime_error("cannot map " + path);
        }
    }
    ::close(fd);
    // The mapping outlives the closed descriptor; the bytes stay readable for as long as the
    // returned owner is held.
    return {m, static_cast<const unsigned char*>(m->address), m->size};
}

// With an element size of 1, the byte count is the number of elements.
std::size_t TensorView::count() const {
    const auto n = tensorBytes(shape, 1);
    if (!n) throw std::runtime_error("a tensor's shape is too large");
    return *n;
}

// Widens a half exactly: the exponent is rebiased from 15 to 127 and the 10 mantissa bits move up
// 13 places to fill the top of float's 23. For example 0x3C00 has exponent 15, which becomes 127,
// giving 1.0.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f;
    std::uint32_t mant = h & 0x3ff;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // Each shift doubles the mantissa and lowers the exponent until the leading one
            // reaches bit 10; a nonzero mantissa guarantees the loop ends. For 0x0001 it takes ten
            // shifts, 113 falls to 103, and the result is 2^−24.
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            // Drops the leading one, which a normal float leaves implicit.
            mant &= 0x3ff;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        // Infinity has a zero mantissa; a NaN keeps its payload bits.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A bfloat16 is the upper half of a float, so the shift alone converts it: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float bfloat16ToFloat(std::uint16_t h) {
    const std::uint32_t bits = std::uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

TensorFile TensorFile::readSafetensors(const std::string& path) {
    MappedModelFile m = mapModelFile(path);
    return fromSafetensors(std::move(m.owner), m.bytes, m.size, path);
}

// The layout is an 8-byte header length, the JSON header, then the data; with a 100-byte header
// the data starts at byte 108. The owner must keep the bytes alive, since the views point into
// them.
TensorFile TensorFile::fromSafetensors(std::shared_ptr<const void> owner, const unsigned char* bytes, std::size_t size,
                                       const std::string& path) {
    if (size < 8) throw std::runtime_error(path + " is not a safetensors file (too short)");
    std::uint64_t headerLen = 0;
    // Assembles the little-endian length from its highest byte down, whatever the host's byte
    // order.
    for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | bytes[i];
    // Subtracting from the size, already known to be at least 8, cannot wrap, whereas adding 8 to
    // an untested length could. The second limit caps the JSON at 100 MiB.
    if (headerLen > size - 8 || headerLen > (100u << 20))
        throw std::runtime_error(path + " is not a safetensors file (header length)");
    QJsonParseError err;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(bytes + 8), qsizetype(headerLen)), &err);
    if (!doc.isObject()) throw std::runtime_error(path + ": unreadable safetensors header");
    const unsigned char* base = bytes + 8 + headerLen;
    const std::size_t dataSize = size - 8 - std::size_t(headerLen);

    TensorFile file;
    const QJsonObject header = doc.object();
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it.key() == QLatin1String("__metadata__")) continue;
        const std::string name = it.key().toStdString();
        // An entry that is not an object reads as an empty one, so its dtype is an empty string
        // and ends in the unsupported-dtype error.
        const QJsonObject entry = it.value().toObject();
        const QString dtype = entry.value(QStringLiteral("dtype")).toString();
        TensorView view;
        if (dtype == QLatin1String("F32")) view.dtype = DType::f32;
        else if (dtype == QLatin1String("F16")) view.dtype = DType::f16;
        else if (dtype == QLatin1String("BF16")) view.dtype = DType::bf16;
        else if (dtype == QLatin1String("F64")) view.dtype = DType::f64;
        else if (dtype == QLatin1String("I64")) view.dtype = DType::i64;
        else if (dtype == QLatin1String("I32")) view.dtype = DType::i32;
        else if (dtype == QLatin1String("U8")) view.dtype = DType::u8;
        else if (dtype == QLatin1String("BOOL")) view.dtype = DType::bool8;
        else throw std::runtime_error(path + ": tensor " + name + " has unsupported dtype " + dtype.toStdString());
        for (const QJsonValue& d : entry.value(QStringLiteral("shape")).toArray()) {
            const auto dim = wholeNumber(d);
            if (!dim) throw std::runtime_error(path + ": tensor " + name + " has a bad shape");
            view.shape.push_back(std::int64_t(*dim));
        }
        const QJsonArray offsets = entry.value(QStringLiteral("data_offsets")).toArray();
        if (offsets.size() != 2) throw std::runtime_error(path + ": tensor " + name + " has bad offsets");
        const auto begin = wholeNumber(offsets[0]), end = wholeNumber(offsets[1]);
        // Offsets count from the end of the header, not from the start of the file. The order test
        // keeps the subtraction below from wrapping.
        if (!begin || !end || *end < *begin || *end > dataSize)
            throw std::runtime_error(path + ": tensor " + name + " lies outside the file");
        view.data = base + *begin;
        view.bytes = *end - *begin;
        // The range must match the shape exactly: F16 with shape [2, 3] needs 12 bytes. This is
        // what lets the float conversion read by element count without checking bounds again.
        const auto expected = tensorBytes(view.shape, dtypeSize(view.dtype));
        if (!expected) throw std::runtime_error(path + ": tensor " + name + " has a shape too large for any file");
        if (view.bytes != *expected) throw std::runtime_error(path + ": tensor " + name + " has the wrong byte size");
        file.tensors_[name] = std::move(view);
    }
    file.mapping_ = std::move(owner);
    return file;
}

// The reference points into this object's table, so it must not outlive it.
const TensorView& TensorFile::view(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) throw std::runtime_error("the model has no tensor " + name);
    return it->second;
}

std::vector<std::string> TensorFile::names() const {
    std::vector<std::string> out;
    for (const auto& [name, v] : tensors_) out.push_back(name);
    return out;
}

// Returns a copy independent of the mapping. An empty expected shape skips the shape check, and
// integer and boolean tensors are refused.
std::vector<float> TensorFile::floats(const std::string& name, const std::vector<std::int64_t>& expect) const {
    const TensorView& v = view(name);
    if (!expect.empty() && v.shape != expect) {
        std::string got, want;
        for (auto d : v.shape) got += std::to_string(d) + " ";
        for (auto d : expect) want += std::to_string(d) + " ";
        throw std::runtime_error("tensor " + name + " has shape [ " + got + "], expected [ " + want + "]");
    }
    const std::size_t n = v.count();
    std::vector<float> out(n);
    switch (v.dtype) {
    case DType::f32:
        if (n) std::memcpy(out.data(), v.data, n * 4); // an empty vector's data() may be null
        break;
    case DType::f16:
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            // Copied bytewise because a tensor may start at any offset, so its address need not be
            // aligned for the element type.
            std::memcpy(&h, v.data + 2 * i, 2);
            out[i] = halfToFloat(h);
        }
        break;
    case DType::bf16:
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, v.data + 2 * i, 2);
            out[i] = bfloat16ToFloat(h);
        }
        break;
    case DType::f64:
        for (std::size_t i = 0; i < n; ++i) {
            double d;
            std::memcpy(&d, v.data + 8 * i, 8);
            // Narrowing rounds away the digits a float cannot hold.
            out[i] = float(d);
        }
        break;
    default: throw std::runtime_error("tensor " + name + " is not a float tensor");
    }
    return out;
}

} // namespace pelmor::inference
