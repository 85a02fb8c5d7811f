/*
 * Checks that Tokenizer::from_json and Tokenizer::from_file turn hand-built tokenizer.json
 * documents into the expected token ids and the expected load errors. The documents cover
 * WordPiece, Unigram and BPE models, normalizers, pre-tokenizers, added tokens and truncation.
 * with_model assembles each document, unigram_vocab and added_token build its parts, and most
 * tests compare encode() results with ids read from the order of the vocabulary they pass in. The
 * error tests only check that the thrown Error's message contains, or starts with, the expected
 * text.
 */
#include "embed/static_model/tokenizer.h"

#include <gtest/gtest.h>

#include "embed/static_model/fixture.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;
using testing::TempDir;
using testing::static_model::wordpiece_tokenizer;

const std::string kMeta = "\xE2\x96\x81";  // U+2581

// A pre-tokenizer or normalizer left at nullptr is still written as a JSON null member. The tests
// that pass nullptr expect the raw text to reach the model without splitting or normalizing.
json with_model(json model, json pre_tokenizer = nullptr, json normalizer = nullptr, json added = json::array()) {
  return {{"version", "1.0"},
          {"added_tokens", std::move(added)},
          {"normalizer", std::move(normalizer)},
          {"pre_tokenizer", std::move(pre_tokenizer)},
          {"model", std::move(model)}};
}

// The order of `entries` fixes the ids. In the first Unigram test, kMeta + "He" is entry 2 and
// kMeta + "world" is entry 9, which is what the expected ids use.
json unigram_vocab(const std::vector<std::pair<std::string, double>>& entries) {
  json out = json::array();
  for (const auto& [piece, score] : entries) out.push_back(json::array({piece, score}));
  return out;
}

// By default a token is special, unnormalized and unstripped. Each key in `flags` overwrites the
// default of that name or adds a new member.
json added_token(std::uint32_t id, const std::string& content, json flags = json::object()) {
  json t = {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", false}, {"special", true}};
  for (const auto& [k, v] : flags.items()) t[k] = v;
  return t;
}

TEST(Tokenizer, WordPieceWithBertNormalizerAndPreTokenizer) {
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]",        "[SEP]", "hello", ",",      "world", "!",  "un",
                                    "##ico", "##de",  "\xE4\xB8\xAD", "##s",   "cat",   "[MASK]", "a",     "##a"};
  // The second argument makes "[MASK]" an added token. Every id below is the token's position in
  // `vocab`: [UNK] is 1, "cat" is 13, "##s" is 12, and "a"/"##a" are 15/16.
  const Tokenizer t = Tokenizer::from_json(wordpiece_tokenizer(vocab, {"[MASK]"}));
  const struct {
    const char* id;
    std::string input;
    Ids expected;
  } cases[] = {
      {"mixed",
       "Hello, World! \xC3\x9Cn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",
       {4, 5, 6, 7, 8, 9, 10, 11, 1}},
      {"continuation", "cats", {13, 12}},
      {"one failing part makes the piece unknown", "catz", {1}},
      {"added token on the raw text", "hello [MASK]!", {4, 14, 7}},
      {"added token is case-sensitive", "hello [mask]!", {4, 1, 1, 1, 7}},
      {"controls deleted",
       std::string("a\0b\tc\xE2\x80\x8B"
                   "d",
                   9),
       {1, 1}},
      {"100 characters still tokenize", std::string(100, 'a'),
       [] {
         // The first 'a' is a word start and maps to 15. The 99 after it are continuations and map
         // to "##a", 16, so 100 characters give 100 ids.
         Ids ids{15};
         ids.insert(ids.end(), 99, 16);
         return ids;
       }()},
      {"101 characters are one unknown", std::string(101, 'a'), {1}},
      {"empty", "", {}},
  };
  // Two cases matter most here. "catz" becomes a single [UNK] because "##z" has no entry, so the
  // whole word fails rather than keeping "cat". "[mask]" is not matched as the added token, so the
  // pre-tokenizer splits it into three unknown pieces.
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.input), c.expected) << c.id;
  EXPECT_EQ(t.unk_id(), 1u);
  // max_id is the highest id in the vocabulary, 16 for these 17 entries, not the count.
  EXPECT_EQ(t.max_id(), 16u);
  EXPECT_EQ(t.token_to_id("[MASK]"), 14u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

TEST(Tokenizer, UnigramFindsTheBestScoringSegmentation) {
  const json metaspace = {{"type", "Metaspace"}, {"replacement", kMeta}, {"prepend_scheme", "always"}, {"split", true}};
  json vocab = unigram_vocab({{"<unk>", 0.0},
                              {kMeta, -3},
                              {kMeta + "He", -4},
                              {"llo", -4},
                              {kMeta + "Hello", -9},
                              {"H", -5},
                              {"e", -5},
                              {"l", -5},
                              {"o", -5},
                              {kMeta + "world", -6},
                              {kMeta + "wor", -4},
                              {"ld", -4}});
  // "Hello world" splits into kMeta+"Hello" and kMeta+"world". For the first, kMeta+"He" plus
  // "llo" scores -4 + -4 = -8, which beats kMeta+"Hello" at -9, giving ids 2 and 3. For the
  // second, kMeta+"world" at -6 beats kMeta+"wor" plus "ld" at -8, giving id 9.
  const Tokenizer t = Tokenizer::from_json(
      with_model({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", false}}, metaspace));
  EXPECT_EQ(t.encode("Hello world"), (Ids{2, 3, 9}));
  EXPECT_EQ(t.encode("Hexx"), (Ids{2, 0}));  // the two unknown x fuse into one token
  EXPECT_EQ(t.unk_id(), 0u);

  vocab.push_back(json::array({"<0x78>", -1}));
  const Tokenizer fallback = Tokenizer::from_json(
      with_model({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", true}}, metaspace));
  // The appended "<0x78>" piece gets id 12. With byte_fallback on, each unknown x becomes that
  // byte piece instead of the two fusing into one <unk>.
  EXPECT_EQ(fallback.encode("Hexx"), (Ids{2, 12, 12}));

  // The library's own example: ties and longer pieces.
  const json letters = unigram_vocab(
      {{"<unk>", 0}, {"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"cd", 1}, {"ab", 2}, {"abc", 5}, {"abcd", 10}});
  const Tokenizer plain = Tokenizer::from_json(with_model({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", letters}}));
  // Higher scores win here. "abcd" alone scores 10, against 3 for ab+cd or 5 for abc+d, so it
  // gives 8. "acd" splits as a+cd (0 + 1) rather than a+c+d (0), giving 1 and 5. The two x fuse
  // into one <unk>, 0.
  EXPECT_EQ(plain.encode("abcdacdxx"), (Ids{8, 1, 5, 0}));
}

TEST(Tokenizer, MetaspaceFirstSchemePrefixesOnlyTheStartOfTheText) {
  const json vocab = unigram_vocab({{"<unk>", 0.0}, {"<s>", 0.0}, {"Hi", -1}, {kMeta + "Hi", -1}});
  const json model = {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}};
  const json added = json::array({added_token(1, "<s>")});
  const json first = {{"type", "Metaspace"}, {"prepend_scheme", "first"}};
  const json always = {{"type", "Metaspace"}, {"prepend_scheme", "always"}};
  // No replacement is set, yet the prefixed form still hits kMeta + "Hi". With "first", "Hi" after
  // the added token "<s>" is not the start of the text, so it stays unprefixed and maps to 2.
  EXPECT_EQ(Tokenizer::from_json(with_model(model, first, nullptr, added)).encode("<s>Hi"), (Ids{1, 2}));
  // Only the leading "Hi" gets the prefix (3). The one after "<s>" maps to plain "Hi" (2).
  EXPECT_EQ(Tokenizer::from_json(with_model(model, first, nullptr, added)).encode("Hi<s>Hi"), (Ids{3, 1, 2}));
  // With "always", the piece after "<s>" is prefixed as well, so "Hi" maps to 3.
  EXPECT_EQ(Tokenizer::from_json(with_model(model, always, nullptr, added)).encode("<s>Hi"), (Ids{1, 3}));
}

TEST(Tokenizer, ByteLevelBpeAppliesMergesByRank) {
  const json vocab = {{"H", 0},    {"e", 1},      {"l", 2},          {"o", 3},   {"\xC4\xA0", 4},
                      {"w", 5},    {"r", 6},      {"d", 7},          {"ll", 8},  {"He", 9},
                      {"llo", 10}, {"Hello", 11}, {"\xC4\xA0w", 12}, {"or", 13}, {"\xC4\xA0wor", 14},
                      {"!", 15}};
  json pairs = json::array();
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"l", "l"}, {"H", "e"}, {"ll", "o"}, {"He", "llo"}, {"\xC4\xA0", "w"}, {"o", "r"}, {"\xC4\xA0w", "or"}})
    pairs.push_back(json::array({a, b}));
  json legacy = json::array();
  for (const auto& p : pairs) legacy.push_back(p[0].get<std::string>() + " " + p[1].get<std::string>());
  // The same expectations run once with merges as two-element arrays and once as legacy "a b"
  // strings built from them.
  for (const json& merges : {pairs, legacy}) {
    const json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    const Tokenizer t = Tokenizer::from_json(with_model(model, {{"type", "ByteLevel"}, {"add_prefix_space", false}}));
    // Merge rank is the position in `pairs`. "Hello" climbs through l+l, H+e, ll+o and He+llo to
    // id 11. The blank-prefixed "wor" reaches id 14. The trailing "l", "d" and "!" have no merge.
    EXPECT_EQ(t.encode("Hello world!"), (Ids{11, 14, 2, 7, 15})) << merges.dump();
    // l+l merges twice, and no pair joins "ll" with "ll", so the result is two 8s.
    EXPECT_EQ(t.encode("llll"), (Ids{8, 8})) << merges.dump();
    EXPECT_EQ(t.encode("Hz"), (Ids{0})) << "a character outside the vocabulary is dropped";
    const Tokenizer prefixed = Tokenizer::from_json(with_model(model, {{"type", "ByteLevel"}}));
    // add_prefix_space is left at its default here, and the added space shows up as id 4 before
    // "Hello".
    EXPECT_EQ(prefixed.encode("Hello"), (Ids{4, 11}));
  }
}

TEST(Tokenizer, BpeUnknownsPrefixesAndByteFallback) {
  const json vocab = {{"<unk>", 0}, {"a", 1}, {"##b", 2}, {"ab", 3}, {"<0xC3>", 4}, {"<0xA9>", 5}};
  const json merges = json::array({json::array({"a", "##b"})});
  auto bpe = [&](json extra) {
    json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"continuing_subword_prefix", "##"}};
    for (const auto& [k, v] : extra.items()) model[k] = v;
    return Tokenizer::from_json(with_model(model));
  };
  // The second part of the "a ##b" merge arrives as "##b", but the result is looked up as "ab", id
  // 3.
  EXPECT_EQ(bpe(json::object()).encode("ab"), (Ids{3})) << "the merged token drops the prefix of its second part";
  EXPECT_EQ(bpe({{"unk_token", "<unk>"}}).encode("azz"), (Ids{1, 0, 0}));
  // The "a" after "zz" is not at the word start, so it becomes "##a", which is not in the
  // vocabulary. It fuses with the two z into one <unk>. That also leaves "##b" unmerged, id 2.
  EXPECT_EQ(bpe({{"unk_token", "<unk>"}, {"fuse_unk", true}}).encode("azzab"), (Ids{1, 0, 2}))
      << "z, z and the prefixed a are unknown and fuse into one";
  EXPECT_EQ(bpe({{"byte_fallback", true}}).encode("\xC3\xA9"), (Ids{4, 5}));
  EXPECT_EQ(bpe({{"unk_token", "<unk>"}}).unk_id(), 0u);
  // Without unk_token the BPE model reports no unknown id at all.
  EXPECT_EQ(bpe(json::object()).unk_id(), std::nullopt);
}

TEST(Tokenizer, AddedTokensStripAndSingleWordRules) {
  const json vocab = {{"[UNK]", 0}, {"hello", 1}, {"[MASK]", 2}, {"world", 3}, {"ab", 4}, {"abc", 5}};
  const json model = {{"type", "WordPiece"}, {"vocab", vocab}};
  auto tok = [&](json flags) {
    return Tokenizer::from_json(with_model(model, nullptr, nullptr, json::array({added_token(2, "[MASK]", flags)})));
  };
  // No pre-tokenizer: blanks stay in the pieces, so stripping shows in the ids.
  EXPECT_EQ(tok(json::object()).encode("hello [MASK]"), (Ids{0, 2}));
  EXPECT_EQ(tok({{"lstrip", true}}).encode("hello [MASK]"), (Ids{1, 2}));
  EXPECT_EQ(tok(json::object()).encode("[MASK] world"), (Ids{2, 0}));
  // rstrip removes both blanks before "world", not just one.
  EXPECT_EQ(tok({{"rstrip", true}}).encode("[MASK]  world"), (Ids{2, 3}));
  // With single_word, "[MASK]" glued to "hello" is not matched, so the whole text is one unknown.
  EXPECT_EQ(tok({{"single_word", true}}).encode("hello[MASK]"), (Ids{0}));
  EXPECT_EQ(tok({{"single_word", true}}).encode("[MASK]"), (Ids{2}));

  const Tokenizer longest = Tokenizer::from_json(
      with_model(model, nullptr, nullptr, json::array({added_token(4, "ab"), added_token(5, "abc")})));
  // When "ab" and "abc" both match at the same place, the longer "abc" (5) wins.
  EXPECT_EQ(longest.encode("xabcx"), (Ids{0, 5, 0}));

  // A normalized token is matched after normalization, in its normalized form; a raw
  // one only on the raw text.
  const Tokenizer lowered = Tokenizer::from_json(
      with_model(model, {{"type", "WhitespaceSplit"}}, {{"type", "Lowercase"}},
                 json::array({added_token(1, "Hello", {{"normalized", true}}), added_token(2, "[MASK]")})));
  // "[MASK]" maps to 2 only because raw added tokens are cut out before the Lowercase normalizer
  // runs. The third word is lowercased to "[mask]", which matches nothing and becomes 0.
  EXPECT_EQ(lowered.encode("HELLO [MASK] [mask]"), (Ids{1, 2, 0}));
}

TEST(Tokenizer, TruncationAndMedianTokenLength) {
  const json vocab = {{"aaaaa", 0}, {"bbbbb", 1}, {"c", 2}, {"dd", 3}, {"eeee", 4}};
  json doc = with_model({{"type", "WordPiece"}, {"vocab", vocab}, {"unk_token", "c"}}, {{"type", "WhitespaceSplit"}});
  // The token lengths 5, 5, 1, 2 and 4 sort to 1, 2, 4, 5, 5, so the middle one is 4.
  EXPECT_EQ(Tokenizer::from_json(doc).median_token_length(), 4u);
  doc["truncation"] = {{"max_length", 2}, {"direction", "Right"}};
  // Encoding gives 3, 4, 2. Right truncation to 2 keeps the first two ids and Left keeps the last
  // two.
  EXPECT_EQ(Tokenizer::from_json(doc).encode("dd eeee c"), (Ids{3, 4}));
  doc["truncation"]["direction"] = "Left";
  EXPECT_EQ(Tokenizer::from_json(doc).encode("dd eeee c"), (Ids{4, 2}));

  const json even = {{"a", 0}, {"bb", 1}, {"ccc", 2}, {"dddd", 3}};
  // With lengths 1, 2, 3, 4, the expected 2 is the lower of the two middle values.
  EXPECT_EQ(Tokenizer::from_json(with_model({{"type", "WordPiece"}, {"vocab", even}})).median_token_length(), 2u);
}

TEST(Tokenizer, LoadErrorsNameTheComponent) {
  const json wp = {{"type", "WordPiece"}, {"vocab", {{"a", 0}}}};
  const struct {
    const char* id;
    json doc;
    const char* message;
  } cases[] = {
      {"normalizer", with_model(wp, nullptr, {{"type", "Precompiled"}}), "unsupported normalizer type \"Precompiled\""},
      {"pre-tokenizer", with_model(wp, {{"type", "CharDelimiterSplit"}}),
       "unsupported pre-tokenizer type \"CharDelimiterSplit\""},
      {"model", with_model({{"type", "WordLevel"}, {"vocab", {{"a", 0}}}}), "unsupported model type \"WordLevel\""},
      {"no model", json{{"version", "1.0"}}, "tokenizer.json has no \"model\""},
      {"model without type", with_model({{"vocab", {{"a", 0}}}}), "model has no \"type\""},
      {"merge outside the vocabulary",
       with_model({{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", json::array({"a b"})}}),
       "BPE: merge token \"ab\" is not in the vocabulary"},
      {"malformed legacy merge", with_model({{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", json::array({"a"})}}),
       "is not two tokens separated by one blank"},
      {"unigram unk outside", with_model({{"type", "Unigram"}, {"unk_id", 3}, {"vocab", unigram_vocab({{"a", 0.0}})}}),
       "\"unk_id\" is outside the vocabulary"},
      {"vocab of the wrong shape", with_model({{"type", "WordPiece"}, {"vocab", {1, 2}}}),
       "WordPiece: member \"vocab\" must be an object"},
      {"flag of the wrong type", with_model(wp, nullptr, {{"type", "BertNormalizer"}, {"lowercase", "yes"}}),
       "BertNormalizer: member \"lowercase\" must be a boolean"},
  };
  // ADD_FAILURE rather than FAIL, so one accepted document does not stop the remaining cases from
  // running.
  for (const auto& c : cases) {
    try {
      Tokenizer::from_json(c.doc);
      ADD_FAILURE() << c.id << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.id << ": " << e.message();
    }
  }
}

TEST(Tokenizer, FileErrorsNameTheFile) {
  TempDir tmp;
  const auto bad = tmp.write("tokenizer.json", "{\"model\": ");
  try {
    Tokenizer::from_file(bad);
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 checks that the message starts with this text and names the file path
    // before the JSON error.
    EXPECT_EQ(e.message().rfind("failed to load tokenizer " + bad.string() + ": not valid JSON: ", 0), 0u)
        << e.message();
  }
  try {
    Tokenizer::from_file(tmp.path() / "absent.json");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("absent.json: cannot open the file"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace quorvanel::embed::static_model
