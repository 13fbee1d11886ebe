#pragma once
// Named tensors from a model file, mapped read-only. Reads the safetensors format (an 8-byte
// little-endian header length, a JSON header naming each tensor's dtype, shape and byte range, then the
// raw little-endian data); values come out as fp32 whatever the stored type (F32, F16, BF16).
// Throws std::runtime_error with a readable reason for anything malformed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelmor::inference {

enum class DType { f32, f16, bf16, f64, i64, i32, u8, bool8 };

struct TensorView {
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;
    const unsigned char* data = nullptr;
    std::size_t bytes = 0;

    std::size_t count() const;
};

class TensorFile {
public:
    static TensorFile readSafetensors(const std::string& path);
    // A PyTorch checkpoint (a zip of a pickled state dict and raw storages, as torch.save writes it).
    // Only the pickle opcodes of a state dict of tensors are understood and only the callables that
    // rebuild tensors and dicts are accepted: nothing in the file is ever executed.
    static TensorFile readPytorchCheckpoint(const std::string& path);
    // The same readers over a file's bytes already in memory, kept alive by `owner` (or by the caller,
    // while the result is used); `name` stands for the file in errors.
    static TensorFile fromSafetensors(std::shared_ptr<const void> owner, const unsigned char* bytes, std::size_t size,
                                      const std::string& name);
    static TensorFile fromPytorchCheckpoint(std::shared_ptr<const void> owner, const unsigned char* bytes,
                                            std::size_t size, const std::string& name);

    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    const TensorView& view(const std::string& name) const; // throws when missing
    std::vector<std::string> names() const;
    // The values as fp32; throws when missing, of a non-float type, or of another shape than `expect`
    // (when given).
    std::vector<float> floats(const std::string& name, const std::vector<std::int64_t>& expect = {}) const;

private:
    std::shared_ptr<const void> mapping_; // keeps the bytes alive
    std::map<std::string, TensorView> tensors_;
};

// A model file mapped read-only: its bytes, valid while `owner` lives.
struct MappedModelFile {
    std::shared_ptr<const void> owner;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};
MappedModelFile mapModelFile(const std::string& path);

// fp16/bf16 bit patterns to fp32.
float halfToFloat(std::uint16_t h);
float bfloat16ToFloat(std::uint16_t h);

} // namespace pelmor::inference
