// Reader for the safetensors format: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range, then the raw little-endian
// data. Opening checks the whole header against the file (every range inside the
// data, no gaps or overlaps, sizes matching shapes, nothing trailing), so a later read
// can never run outside the file. A SafeTensors object is read-only after opening and
// may be read from several threads; each read opens the file anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvanel::embed::static_model {

enum class Dtype { BOOL, U8, I8, U16, I16, F16, BF16, U32, I32, F32, U64, I64, F64, Other };

struct TensorInfo {
  std::string name;
  std::string dtype_name;  // as written in the header ("F32", "F8_E4M3", ...)
  Dtype dtype = Dtype::Other;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // byte range within the data buffer
  std::uint64_t end = 0;

  std::uint64_t element_count() const;
};

// A block of floats taken from the operating system directly, with huge pages where
// the system offers them: an embedding matrix is tens of megabytes, and faulting it in
// 4 KiB at a time is what dominates its load. Zero-filled; move-only.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit FloatBuffer(std::size_t count);
  ~FloatBuffer();
  FloatBuffer(FloatBuffer&& other) noexcept;
  FloatBuffer& operator=(FloatBuffer&& other) noexcept;
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::vector<float> to_vector() const { return {data_, data_ + size_}; }

 private:
  void release() noexcept;

  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_bytes_ = 0;
};

class SafeTensors {
 public:
  // Reads and validates the header of `path`. Throws quorvanel::Error naming the file
  // and the fault ("header too small", "invalid offset (embeddings)", ...).
  static SafeTensors open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The tensor of that name, or nullptr.
  const TensorInfo* find(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

  // The elements of a floating-point tensor (F32, F16, BF16 or F64) as 32-bit floats,
  // in C order. Throws quorvanel::Error for another dtype or a failed read.
  std::vector<float> read_floats(const TensorInfo& tensor) const;
  // The same in a FloatBuffer, read straight into place when the file holds F32.
  FloatBuffer read_float_buffer(const TensorInfo& tensor) const;

  // The elements of an integer tensor (U8, I8, U16, I16, U32, I32, U64 or I64).
  // Throws quorvanel::Error for another dtype, a failed read, or a U64 value above the
  // range of int64.
  std::vector<std::int64_t> read_integers(const TensorInfo& tensor) const;

 private:
  std::string read_bytes(const TensorInfo& tensor) const;
  void read_into(const TensorInfo& tensor, char* dst) const;

  std::filesystem::path path_;
  std::uint64_t data_start_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

// Decoding of the 16-bit float formats, exposed for tests.
float f16_to_f32(std::uint16_t bits);
float bf16_to_f32(std::uint16_t bits);

}  // namespace quorvanel::embed::static_model
