/*
 * Tests the safetensors reader: an 8-byte header length, a JSON header naming each tensor's dtype,
 * shape and byte offsets, then the packed data. SafeTensors::open parses and validates the whole
 * file. find looks a tensor up by name, and read_floats or read_integers decodes its bytes by
 * dtype. The tests cover the half-precision helpers, every supported float and integer dtype, and
 * a table of malformed files that must each fail with a message naming the fault and the path.
 */
#include "embed/static_model/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "embed/static_model/fixture.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {
namespace {

using testing::TempDir;
using testing::static_model::f16;
using testing::static_model::f32;
using testing::static_model::le_bytes;
using testing::static_model::safetensors;
using testing::static_model::safetensors_raw;
using testing::static_model::Tensor;

TEST(SafeTensors, ReadsTheTwoByTwoExampleByteForByte) {
  TempDir tmp;
  const std::string bytes = safetensors({{"embeddings", "F32", {2, 2}, f32({1, 2, 3, 4})}});
  // The total is 8 length bytes, a 72-byte header (0x48) and 16 data bytes for four F32 values, so
  // the data starts at byte 80.
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x48\0\0\0\0\0\0\0", 8));
  // The data section holds the four floats in little-endian order.
  EXPECT_EQ(bytes.substr(80), std::string("\0\0\x80\x3f\0\0\0\x40\0\0\x40\x40\0\0\x80\x40", 16));

  const SafeTensors st = SafeTensors::open(tmp.write("m.safetensors", bytes));
  // find returns a pointer into the reader, or null for an unknown name as checked below.
  const TensorInfo* t = st.find("embeddings");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->shape, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(st.read_floats(*t), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(st.find("weights"), nullptr);
}

TEST(SafeTensors, DecodesHalfPrecisionBitPatterns) {
  const struct {
    std::uint16_t bits;
    float value;
  } cases[] = {{0x3C00, 1.0f},     {0xC000, -2.0f},           {0x3800, 0.5f},  {0x7BFF, 65504.0f}, {0x0400, 0x1p-14f},
               {0x0001, 0x1p-24f}, {0x03FF, 1023 * 0x1p-24f}, {0x8000, -0.0f}, {0x7C00, INFINITY}, {0xFC00, -INFINITY}};
  for (const auto& c : cases) EXPECT_EQ(f16_to_f32(c.bits), c.value) << std::hex << c.bits;
  // -0.0f compares equal to 0.0f, so the sign of zero needs its own check.
  EXPECT_TRUE(std::signbit(f16_to_f32(0x8000)));
  // NaN never compares equal, so isnan checks the NaN pattern instead.
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(bf16_to_f32(0xC040), -3.0f);
}

TEST(SafeTensors, ConvertsEveryFloatDtypeAndIntegerWidth) {
  TempDir tmp;
  const std::string bf16 = std::string("\x80\x3f\x40\xc0", 4);  // 1.0, -3.0
  // The same two values are stored as F32, F16 and F64, so all three must read back identically.
  // The integer tensors check sign extension for I8 and the lack of it for U8.
  const std::string bytes = safetensors({
      {"a", "F32", {2}, f32({0.25f, -8.0f})},
      {"b", "F16", {2}, f16({0.25f, -8.0f})},
      {"c", "BF16", {2}, bf16},
      {"d", "F64", {2}, le_bytes(std::vector<double>{0.25, -8.0})},
      {"i8", "I8", {2}, std::string("\x05\xfb", 2)},
      {"u8", "U8", {1}, std::string("\xfb", 1)},
      {"i32", "I32", {2}, le_bytes(std::vector<std::int32_t>{7, -2})},
      {"i64", "I64", {1}, le_bytes(std::vector<std::int64_t>{-5})},
  });
  const SafeTensors st = SafeTensors::open(tmp.write("m.safetensors", bytes));
  for (const char* name : {"a", "b", "d"})
    EXPECT_EQ(st.read_floats(*st.find(name)), (std::vector<float>{0.25f, -8.0f})) << name;
  EXPECT_EQ(st.read_floats(*st.find("c")), (std::vector<float>{1.0f, -3.0f}));
  EXPECT_EQ(st.read_integers(*st.find("i8")), (std::vector<std::int64_t>{5, -5}));
  EXPECT_EQ(st.read_integers(*st.find("u8")), (std::vector<std::int64_t>{251}));
  EXPECT_EQ(st.read_integers(*st.find("i32")), (std::vector<std::int64_t>{7, -2}));
  EXPECT_EQ(st.read_integers(*st.find("i64")), (std::vector<std::int64_t>{-5}));

  // read_floats accepts only the four float dtypes, and the message lists them.
  try {
    st.read_floats(*st.find("i32"));
    FAIL() << "an integer tensor read as floats";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "tensor i32 has dtype I32, expected F32, F16, BF16 or F64");
  }
  // read_integers rejects a float tensor in the same way.
  EXPECT_THROW(st.read_integers(*st.find("a")), Error);
}

TEST(SafeTensors, RejectsTruncatedAndLyingHeaders) {
  const std::string sixteen = f32({1, 2, 3, 4});
  const std::string good = safetensors({{"e", "F32", {2, 2}, sixteen}});
  // The 8-byte little-endian length field, filled in by hand below to exceed the reader's cap.
  std::string huge_length(8, '\0');
  huge_length[0] = '\x01';  // 100,000,001 = 0x05F5E101
  huge_length[1] = '\xE1';
  huge_length[2] = '\xF5';
  huge_length[3] = '\x05';
  const auto entry = [](const std::string& body) { return "{\"e\":" + body + "}"; };
  // Each case breaks one rule: the length field itself, the header size, JSON validity, unique
  // names, byte count against shape times dtype, offsets that start at 0 and run on without gaps
  // or overlap, data that ends exactly at the end of the file, a product of dimensions that fits
  // 64 bits, a known dtype, string-only metadata, UTF-8 keys, and present offsets. In the overflow
  // case, 2^32 * 2^32 * 16 is 2^68, which is past 64 bits.
  const struct {
    const char* id;
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"shorter than the length field", std::string("\x02\0\0", 3), "header too small"},
      {"header length above the cap", huge_length + "{}", "header too large"},
      {"header length past the end", std::string("\x64\0\0\0\0\0\0\0", 8) + "{}", "invalid header length"},
      {"header cut short", good.substr(0, 20), "invalid header length"},
      {"not JSON", safetensors_raw("{\"e\": nope}", ""), "header is not JSON"},
      {"not an object", safetensors_raw("[1, 2]", ""), "header is not a JSON object"},
      {"duplicate name",
       safetensors_raw(R"({"e":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                       R"("e":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                       f32({1, 2})),
       "duplicate tensor name"},
      {"size does not match the shape",
       safetensors_raw(entry(R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,12]})"), sixteen.substr(0, 12)),
       "invalid tensor info (e)"},
      {"first tensor not at 0",
       safetensors_raw(entry(R"({"dtype":"F32","shape":[2,2],"data_offsets":[4,20]})"), "abcd" + sixteen),
       "invalid offset (e)"},
      {"overlapping tensors",
       safetensors_raw(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                       R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                       sixteen.substr(0, 12)),
       "invalid offset (b)"},
      {"offsets past the file",
       safetensors_raw(entry(R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})"), sixteen.substr(0, 8)),
       "incomplete buffer"},
      {"tail cut off", good.substr(0, good.size() - 4), "incomplete buffer"},
      {"trailing byte", good + "x", "incomplete buffer"},
      {"end before begin", safetensors_raw(entry(R"({"dtype":"F32","shape":[0],"data_offsets":[8,0]})"), ""),
       "invalid tensor info (e)"},
      {"shape overflows",
       safetensors_raw(entry(R"({"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]})"), ""),
       "invalid tensor info (e)"},
      {"negative dimension", safetensors_raw(entry(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,0]})"), ""),
       "must hold non-negative integers"},
      {"unknown dtype", safetensors_raw(entry(R"({"dtype":"F33","shape":[1],"data_offsets":[0,4]})"), "abcd"),
       "unknown dtype F33"},
      {"sub-byte total", safetensors_raw(entry(R"({"dtype":"F4","shape":[3],"data_offsets":[0,1]})"), "a"),
       "misaligned tensor (e)"},
      {"metadata that is not text", safetensors_raw(R"({"__metadata__":{"format":1}})", ""),
       "__metadata__ must be an object of strings"},
      {"header not UTF-8", safetensors_raw("{\"\xff\":1}", ""), "header is not valid UTF-8"},
      {"missing offsets", safetensors_raw(entry(R"({"dtype":"F32","shape":[1]})"), "abcd"), "has no data_offsets pair"},
  };
  // One file path is rewritten for every case, so each open sees only that case's bytes.
  TempDir tmp;
  for (const auto& c : cases) {
    const auto path = tmp.write("bad.safetensors", c.bytes);
    try {
      SafeTensors::open(path);
      ADD_FAILURE() << c.id << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.fault), std::string::npos) << c.id << ": " << e.message();
      // Every message must also contain the file's path.
      EXPECT_NE(e.message().find(path.string()), std::string::npos) << c.id << ": " << e.message();
    }
  }
}

TEST(SafeTensors, AcceptsEmptyTensorsAndAFileWithoutTensors) {
  TempDir tmp;
  // A header with no tensors opens, and the tensor list is empty.
  const SafeTensors none = SafeTensors::open(tmp.write("a.safetensors", safetensors({})));
  EXPECT_TRUE(none.tensors().empty());
  // A {0, 4} tensor has zero elements and no bytes, and can sit before a non-empty tensor at the
  // same offset.
  const SafeTensors empty = SafeTensors::open(
      tmp.write("b.safetensors", safetensors({{"z", "F32", {0, 4}, ""}, {"e", "F32", {1}, f32({2})}})));
  EXPECT_TRUE(empty.read_floats(*empty.find("z")).empty());
  EXPECT_EQ(empty.read_floats(*empty.find("e")), std::vector<float>{2});
}

TEST(SafeTensors, MissingFileNamesThePath) {
  TempDir tmp;
  try {
    // The file is never created, so open fails before any parsing.
    SafeTensors::open(tmp.path() / "absent.safetensors");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("absent.safetensors"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace quorvanel::embed::static_model
