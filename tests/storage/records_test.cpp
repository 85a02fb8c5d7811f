// Row mapping: JSON columns, NULL defaults, scores from distances, and the byte and
// vector helpers.
#include <cmath>

#include "storage/store_fixture.h"

namespace quorvanel {
namespace {

using storage::parse_json;

TEST(ParseJson, OnlyAnArrayOfStrings) {
  using List = std::optional<std::vector<std::string>>;
  const struct {
    const char* id;
    std::optional<std::string> in;
    List out;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt},
      {"object", R"({"a":1})", std::nullopt},
      {"array with a number", R"(["a",1])", std::nullopt},
      {"not json", "a,b", std::nullopt},
      {"text after the array", R"(["a"] x)", std::nullopt},
      {"two strings", R"(["b","a"])", std::vector<std::string>{"b", "a"}},
      {"blanks around", " [ \"x\" ]\n", std::vector<std::string>{"x"}},
      {"empty array", "[]", std::vector<std::string>{}},
      {"escapes", R"(["a\"b","\u00e9"])", std::vector<std::string>{"a\"b", "é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.in), c.out) << c.id;
}

TEST(ToJsonArray, CompactAndEscaped) {
  EXPECT_EQ(storage::to_json_array({}), "[]");
  EXPECT_EQ(storage::to_json_array({"a", "b c"}), R"(["a","b c"])");
  EXPECT_EQ(storage::to_json_array({"q\"\\\n\x01", "é/"}), R"(["q\"\\\n\u0001","é/"])");
}

class RowMappingTest : public testing::StoreTest {};

TEST_F(RowMappingTest, NullsBecomeDefaults) {
  storage::Store s = open_plain();
  // m1 stores NULL in every optional column and '' for files. m2 stores '{}' for files, which
  // parse_json rejects.
  s.pool().execute(
      "INSERT INTO memories (id, type, content, tags, files, importance, created_at, updated_at) VALUES "
      "('m1', NULL, 'alpha one', NULL, '', NULL, NULL, NULL), "
      "('m2', 'rule', 'alpha two', '[\"x\",\"y\"]', '{}', 5, '2025-01-01T00:00:00+00:00', "
      "'2025-01-02T00:00:00+00:00')");
  auto listed = s.list(std::nullopt, 10, 0);
  ASSERT_EQ(listed.size(), 2u);
  // No ordering between the two rows is asserted, so each row is picked by its id.
  const auto& m2 = listed[0].id == "m2" ? listed[0] : listed[1];
  const auto& m1 = listed[0].id == "m1" ? listed[0] : listed[1];
  EXPECT_FALSE(m1.tags);
  EXPECT_FALSE(m1.files);
  // A NULL importance maps to 3. NULL timestamps map to empty strings, while tags and files stay
  // nullopt.
  EXPECT_EQ(m1.importance, 3);
  EXPECT_EQ(m1.created_at, "");
  EXPECT_EQ(m1.updated_at, "");
  EXPECT_EQ(m2.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(m2.files);
  EXPECT_EQ(m2.importance, 5);
  EXPECT_EQ(m2.updated_at, "2025-01-02T00:00:00+00:00");

  s.pool().execute("UPDATE memories SET embedding = x'0000803f' WHERE id = 'm2'");
  auto hits = s.search_fts("alpha", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    // search_fts gives every hit a flat 0.5 whatever its age, because decay is applied only by
    // search, as the AgeDecay test shows. A stored blob comes back byte for byte.
    EXPECT_EQ(h.score, 0.5);
    if (h.id == "m2") {
      EXPECT_EQ(h.embedding, (storage::Blob{0x00, 0x00, 0x80, 0x3f}));
    } else {
      EXPECT_FALSE(h.embedding);
      EXPECT_EQ(h.created_at, "");
    }
  }
}

TEST_F(RowMappingTest, TextWhereAnIntegerBelongsFailsTheQuery) {
  storage::Store s = open_plain();
  s.pool().execute("INSERT INTO memories (id, content, importance) VALUES ('m', 'x', 'high')");
  // Text in the integer column importance does not fall back to a default; reading the row throws
  // Error.
  EXPECT_THROW(s.list(std::nullopt, 10, 0), Error);
}

TEST(VecRowScore, FromDistance) {
  const struct {
    double distance;
    double score;
  } cases[] = {{0.0, 1.0}, {1.0, 0.5}, {std::sqrt(2.0), 0.0}, {2.0, 0.0}, {std::nan(""), 0.0}};
  for (const auto& c : cases) {
    storage::VecRow row;
    row.id = "m";
    row.distance = c.distance;
    auto out = storage::to_search_results(std::vector<storage::VecRow>{row});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].score, c.score, 1e-12) << c.distance;
    // A VecRow carries no blob, so the result has no embedding.
    EXPECT_FALSE(out[0].embedding);
  }
  EXPECT_TRUE(storage::to_search_results(std::vector<storage::VecRow>{}).empty());
  EXPECT_TRUE(storage::to_memories({}).empty());
}

TEST(VectorHelpers, CosineSimilarity) {
  using V = std::vector<float>;
  const struct {
    V a, b;
    float expected;
  } cases[] = {
      {{1, 0}, {0, 1}, 0.0f}, {{1, 2}, {2, 4}, 1.0f}, {{1, 2}, {1, 2, 3}, 0.0f},
      {{0, 0}, {0, 0}, 0.0f}, {{}, {}, 0.0f},         {{1, 0}, {-1, 0}, -1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(storage::cosine_similarity(c.a, c.b), c.expected);
}

TEST(VectorHelpers, BlobsAndJson) {
  // Seven bytes are not a whole number of floats, so the decode fails. An empty blob decodes to an
  // empty vector.
  EXPECT_FALSE(storage::bytes_to_f32_vec(storage::Blob(7)));
  EXPECT_EQ(storage::bytes_to_f32_vec(storage::Blob{}), std::vector<float>{});
  const storage::Blob blob = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
  EXPECT_EQ(storage::bytes_to_f32_vec(blob), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(storage::f32_vec_to_bytes(std::vector<float>{1.0f, -2.0f}), blob);

  const auto n = storage::l2_normalized(std::vector<float>{1.0f, -2.0f});
  // The norm of [1,-2] is √5 ≈ 2.236, which gives 0.4472136 and -0.8944272. A zero vector comes
  // back unchanged instead of dividing by zero.
  EXPECT_EQ(storage::f32_vec_to_json(n), "[0.4472136,-0.8944272]");
  EXPECT_EQ(storage::l2_normalized(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  // Floats are printed in their shortest form: 1 rather than 1.0, and 3e-08 in exponent form.
  EXPECT_EQ(storage::f32_vec_to_json(std::vector<float>{1.0f, 0.1f, 3e-8f}), "[1,0.1,3e-08]");
}

}  // namespace
}  // namespace quorvanel
