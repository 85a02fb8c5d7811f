/*
 * Reads a safetensors file: an 8-byte little-endian header length, a JSON header mapping tensor
 * names to dtype, shape and byte offsets, then the raw data. open checks the whole header (types,
 * sizes, overflow, and offsets that tile the data region without gaps) and keeps only the path and
 * the per-tensor records. Each read_* call reopens the file and reads the bytes of one tensor.
 * Float reads go into a FloatBuffer, an anonymous page-aligned mapping; F16, BF16 and F64 are
 * converted to float, and integer reads are widened to int64.
 */
#include "embed/static_model/safetensors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include <sys/mman.h>

#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace {

// Upper bound on the declared header length; it keeps a corrupt length field from making open
// allocate a huge string.
constexpr std::uint64_t kMaxHeaderLength = 100'000'000;

struct DtypeEntry {
  const char* name;
  Dtype dtype;
  std::uint64_t bits;
};

// Bit width of each dtype. Names mapped to Other are accepted in headers so that their sizes can
// still be checked, but no read function converts them.
constexpr DtypeEntry kDtypes[] = {
    {"BOOL", Dtype::BOOL, 8},     {"U8", Dtype::U8, 8},         {"I8", Dtype::I8, 8},
    {"U16", Dtype::U16, 16},      {"I16", Dtype::I16, 16},      {"F16", Dtype::F16, 16},
    {"BF16", Dtype::BF16, 16},    {"U32", Dtype::U32, 32},      {"I32", Dtype::I32, 32},
    {"F32", Dtype::F32, 32},      {"U64", Dtype::U64, 64},      {"I64", Dtype::I64, 64},
    {"F64", Dtype::F64, 64},      {"C64", Dtype::Other, 64},    {"F8_E4M3", Dtype::Other, 8},
    {"F8_E5M2", Dtype::Other, 8}, {"F8_E8M0", Dtype::Other, 8}, {"F6_E2M3", Dtype::Other, 6},
    {"F6_E3M2", Dtype::Other, 6}, {"F4", Dtype::Other, 4},
};

const DtypeEntry* find_dtype(const std::string& name) {
  for (const auto& d : kDtypes)
    if (name == d.name) return &d;
  return nullptr;
}

// Other always gives 0, because several Other entries share that enum value.
std::uint64_t bits_of(Dtype dtype) {
  for (const auto& d : kDtypes)
    if (d.dtype == dtype && dtype != Dtype::Other) return d.bits;
  return 0;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& fault) {
  throw Error(fmt::format("invalid safetensors file {}: {}", path.string(), fault));
}

// is_number_unsigned rejects negative numbers, floating-point values and non-numbers alike.
std::uint64_t as_count(const nlohmann::json& v, const std::filesystem::path& path, const std::string& what) {
  if (!v.is_number_unsigned()) fail(path, what + " must hold non-negative integers");
  return v.get<std::uint64_t>();
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // a*b overflows exactly when b > max / a; a zero factor never overflows.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

std::uint16_t load_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

std::uint64_t load_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  // Builds the value from the highest byte down, so p[0] ends in the lowest bits: the bytes 01 02
  // read as 0x0201.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// A count of zero maps nothing and leaves data_ null. Otherwise the length is rounded up to whole
// 4096-byte pages: 1000 floats (4000 bytes) map 4096 bytes, and 1025 floats (4100 bytes) map 8192.
// A failed mapping throws std::bad_alloc, as operator new would.
FloatBuffer::FloatBuffer(std::size_t count) : size_(count) {
  if (count == 0) return;
  const std::size_t page = 4096;
  mapped_bytes_ = (count * sizeof(float) + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, mapped_bytes_, MADV_HUGEPAGE);  // advice only: without huge pages it still works
#endif
  data_ = static_cast<float*>(p);
}

FloatBuffer::~FloatBuffer() { release(); }

FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

FloatBuffer& FloatBuffer::operator=(FloatBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

void FloatBuffer::release() noexcept {
  // munmap receives the same rounded length that mmap was given.
  if (data_) ::munmap(data_, mapped_bytes_);
  data_ = nullptr;
}

std::uint64_t TensorInfo::element_count() const {
  // Product of the dimensions; an empty shape (a scalar) gives 1.
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;  // overflow was excluded when the header was read
  return n;
}

// Converts IEEE half precision to single. The exponent is rebiased from 15 to 127 and the 10-bit
// mantissa moves up 13 bits. For 0x3C00, the exponent is 15 and the mantissa 0, giving
// (15+112)<<23 = 0x3F800000, which is 1.0.
float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1F;
  std::uint32_t mantissa = h & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: shift until the implicit bit appears
      // e counts the shifts beyond the first. For 0x0001 the mantissa is shifted 10 times before
      // bit 0x400 appears, so e is 9 and the exponent is 127-15-9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FF) << 13);
    }
  } else if (exponent == 31) {
    // Exponent 31 gives infinity when the mantissa is zero and NaN otherwise; the mantissa bits
    // are carried over.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// A bf16 value is the upper half of a float32, so shifting it up 16 bits gives the exact value.
float bf16_to_f32(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

SafeTensors SafeTensors::open(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("failed to open {}: {}", path.string(), std::strerror(errno)));
  in.seekg(0, std::ios::end);
  const auto file_length = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);

  if (file_length < 8) fail(path, "header too small");
  char length_bytes[8];
  in.read(length_bytes, 8);
  const std::uint64_t n = load_le(length_bytes, 8);
  if (n > kMaxHeaderLength) fail(path, "header too large");
  // n is at most kMaxHeaderLength here, so 8 + n cannot overflow.
  if (8 + n > file_length) fail(path, "invalid header length");

  std::string header(static_cast<std::size_t>(n), '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(in.gcount()) != n) fail(path, "invalid header length");
  if (!text::is_valid_utf8(header)) fail(path, "header is not valid UTF-8");

  // nlohmann keeps the last of duplicate keys silently; the format forbids them, and a
  // reader that took another copy than the writer meant would read another tensor.
  std::set<std::string> top_keys;
  bool duplicate = false;
  // Keys at depth 1 are the top-level tensor names. Returning true keeps every parsed element.
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(header, callback);
  } catch (const nlohmann::json::exception& e) {
    fail(path, std::string("header is not JSON: ") + e.what());
  }
  if (!doc.is_object()) fail(path, "header is not a JSON object");
  if (duplicate) fail(path, "header has a duplicate tensor name");

  SafeTensors st;
  st.path_ = path;
  st.data_start_ = 8 + n;
  for (const auto& [name, entry] : doc.items()) {
    // The values of __metadata__ are checked to be strings but are not stored.
    if (name == "__metadata__") {
      if (!entry.is_object()) fail(path, "__metadata__ must be an object of strings");
      for (const auto& [k, v] : entry.items())
        if (!v.is_string()) fail(path, "__metadata__ must be an object of strings");
      continue;
    }
    if (!entry.is_object()) fail(path, "tensor " + name + " is not an object");
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) fail(path, "tensor " + name + " has no dtype");
    if (shape == entry.end() || !shape->is_array()) fail(path, "tensor " + name + " has no shape");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
      fail(path, "tensor " + name + " has no data_offsets pair");
    TensorInfo info;
    info.name = name;
    info.dtype_name = dtype->get<std::string>();
    const DtypeEntry* known = find_dtype(info.dtype_name);
    if (!known) fail(path, "tensor " + name + " has unknown dtype " + info.dtype_name);
    info.dtype = known->dtype;
    for (const auto& d : *shape) info.shape.push_back(as_count(d, path, "shape of " + name));
    info.begin = as_count((*offsets)[0], path, "data_offsets of " + name);
    info.end = as_count((*offsets)[1], path, "data_offsets of " + name);
    // The element count and the bit total are computed with overflow checks. The bits % 8 test
    // rejects sub-byte totals: 3 F4 elements make 12 bits.
    std::uint64_t elements = 1, bits = 0;
    for (auto d : info.shape)
      if (!checked_mul(elements, d, elements)) fail(path, "invalid tensor info (" + name + ")");
    if (!checked_mul(elements, known->bits, bits)) fail(path, "invalid tensor info (" + name + ")");
    if (bits % 8 != 0) fail(path, "misaligned tensor (" + name + ")");
    // The byte span must match exactly. An F32 tensor of shape [2,3] needs end - begin = 24.
    if (info.end < info.begin || info.end - info.begin != bits / 8) fail(path, "invalid tensor info (" + name + ")");
    st.tensors_.emplace(name, std::move(info));
  }

  std::vector<const TensorInfo*> sorted;
  for (const auto& [name, info] : st.tensors_) sorted.push_back(&info);
  // Sorting by (begin, end) and requiring each begin to equal the previous end proves the tensors
  // cover the data region from offset 0 with no gaps or overlaps. For example, [0,8) and [8,20)
  // pass, while [0,8) and [12,20) fail at the second tensor.
  std::sort(sorted.begin(), sorted.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return std::pair(a->begin, a->end) < std::pair(b->begin, b->end);
  });
  std::uint64_t expected = 0;
  for (const TensorInfo* t : sorted) {
    if (t->begin != expected) fail(path, "invalid offset (" + t->name + ")");
    expected = t->end;
  }
  // The last end must land exactly on the end of the file.
  if (expected > file_length || expected + 8 + n != file_length) fail(path, "incomplete buffer");
  return st;
}

const TensorInfo* SafeTensors::find(const std::string& name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void SafeTensors::read_into(const TensorInfo& tensor, char* dst) const {
  // Each call opens its own stream, so reads of different tensors never share a file position.
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw Error(fmt::format("failed to open {}: {}", path_.string(), std::strerror(errno)));
  const auto size = static_cast<std::streamsize>(tensor.end - tensor.begin);
  in.seekg(static_cast<std::streamoff>(data_start_ + tensor.begin));
  in.read(dst, size);
  // The file may have changed since its header was checked.
  if (in.gcount() != size)
    throw Error(fmt::format("failed to read tensor {} from {}: the file is shorter than its header says", tensor.name,
                            path_.string()));
}

std::string SafeTensors::read_bytes(const TensorInfo& tensor) const {
  std::string bytes(static_cast<std::size_t>(tensor.end - tensor.begin), '\0');
  read_into(tensor, bytes.data());
  return bytes;
}

std::vector<float> SafeTensors::read_floats(const TensorInfo& tensor) const {
  return read_float_buffer(tensor).to_vector();
}

FloatBuffer SafeTensors::read_float_buffer(const TensorInfo& tensor) const {
  if (tensor.dtype != Dtype::F32 && tensor.dtype != Dtype::F16 && tensor.dtype != Dtype::BF16 &&
      tensor.dtype != Dtype::F64)
    throw Error(fmt::format("tensor {} has dtype {}, expected F32, F16, BF16 or F64", tensor.name, tensor.dtype_name));
  FloatBuffer out(static_cast<std::size_t>(tensor.element_count()));
  float* dst = out.data();
  // On little-endian hosts, F32 bytes already have the in-memory layout, so they are read straight
  // into the buffer with no intermediate string.
  if (tensor.dtype == Dtype::F32 && std::endian::native == std::endian::little) {
    read_into(tensor, reinterpret_cast<char*>(dst));
    return out;
  }
  const std::string bytes = read_bytes(tensor);
  switch (tensor.dtype) {
    case Dtype::F32:
      for (std::size_t i = 0; i < out.size(); ++i)
        dst[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load_le(bytes.data() + 4 * i, 4)));
      break;
    case Dtype::F16:
      for (std::size_t i = 0; i < out.size(); ++i) dst[i] = f16_to_f32(load_u16(bytes.data() + 2 * i));
      break;
    case Dtype::BF16:
      for (std::size_t i = 0; i < out.size(); ++i) dst[i] = bf16_to_f32(load_u16(bytes.data() + 2 * i));
      break;
    default:  // F64
      for (std::size_t i = 0; i < out.size(); ++i)
        dst[i] = static_cast<float>(std::bit_cast<double>(load_le(bytes.data() + 8 * i, 8)));
      break;
  }
  return out;
}

std::vector<std::int64_t> SafeTensors::read_integers(const TensorInfo& tensor) const {
  // BOOL and the float dtypes are neither signed nor unsigned, so they throw below. For the
  // integer dtypes, bits / 8 gives the byte width.
  const std::uint64_t bits = bits_of(tensor.dtype);
  const bool is_signed = tensor.dtype == Dtype::I8 || tensor.dtype == Dtype::I16 || tensor.dtype == Dtype::I32 ||
                         tensor.dtype == Dtype::I64;
  const bool is_unsigned = tensor.dtype == Dtype::U8 || tensor.dtype == Dtype::U16 || tensor.dtype == Dtype::U32 ||
                           tensor.dtype == Dtype::U64;
  if (!is_signed && !is_unsigned)
    throw Error(fmt::format("tensor {} has dtype {}, expected an integer type", tensor.name, tensor.dtype_name));
  const std::string bytes = read_bytes(tensor);
  const int width = static_cast<int>(bits / 8);
  std::vector<std::int64_t> out(static_cast<std::size_t>(tensor.element_count()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t raw = load_le(bytes.data() + width * i, width);
    if (is_unsigned) {
      // A U64 value above the int64 maximum throws instead of wrapping to a negative number.
      if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error(fmt::format("tensor {} holds a value too large for a token row", tensor.name));
      out[i] = static_cast<std::int64_t>(raw);
    } else {
      // Shifting the value to the top 64 bits and then shifting right copies the sign bit down.
      // For an I8 byte 0xFF the shift is 56 and the result is -1.
      const int shift = 64 - width * 8;
      out[i] = static_cast<std::int64_t>(raw << shift) >> shift;  // sign-extend
    }
  }
  return out;
}

}  // namespace quorvanel::embed::static_model
