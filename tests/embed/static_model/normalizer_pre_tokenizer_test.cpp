/*
 * Checks normalizers and pre-tokenizers built from tokenizer JSON nodes against expected rewrites
 * and splits. normalized and pieces wrap the factories: make_normalizer rewrites a string in
 * place, and make_pre_tokenizer rewrites a vector of pieces that starts as the whole text. Each
 * test is a table of cases run through one helper. A null node yields no object at all, and
 * unknown types or bad settings throw Error with a descriptive message.
 */
#include <gtest/gtest.h>

#include "embed/static_model/normalizer.h"
#include "embed/static_model/pre_tokenizer.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {
namespace {

using nlohmann::json;

// The text is taken by value because the normalizer edits it in place, and the edited copy is
// returned.
std::string normalized(const json& node, std::string text) {
  make_normalizer(node)->normalize(text);
  return text;
}

std::vector<std::string> pieces(const json& node, const std::string& text) {
  // The list starts as one piece holding the whole input, and pre_tokenize replaces it with the
  // split pieces.
  std::vector<Piece> p{{text, true}};
  make_pre_tokenizer(node)->pre_tokenize(p);
  std::vector<std::string> out;
  for (const auto& x : p) out.push_back(x.text);
  return out;
}

const json kBert = {{"type", "BertNormalizer"}};

TEST(Normalizer, RewritesTextAsTheTokenizersLibraryDoes) {
  const json nfkd = {{"type", "NFKD"}}, strip_accents = {{"type", "StripAccents"}}, lower = {{"type", "Lowercase"}};
  // Several inputs are split into adjacent literals because a hex escape keeps consuming hex
  // digits. Without the split, a following "c", "d" or "e" would become part of the escape. The
  // case with an embedded NUL is built as std::string with length 9 so the NUL and the bytes after
  // it are kept.
  const struct {
    const char* id;
    json node;
    std::string input;
    std::string expected;
  } cases[] = {
      {"bert defaults", kBert,
       "Hello, World! \xC3\x9Cn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",
       "hello, world! unicode  \xE4\xB8\xAD  \xE6\x96\x87 "},
      {"bert deletes controls, maps tab", kBert,
       std::string("a\0b\tc\xE2\x80\x8B"
                   "d",
                   9),
       "ab cd"},
      {"bert deletes VT FF NEL instead of blanking them", kBert,
       "a\vb\fc\xC2\x85"
       "d",
       "abcd"},
      {"bert blanks no-break space and U+FFFD goes", kBert,
       "a\xC2\xA0"
       "b\xEF\xBF\xBD",
       "a b"},
      {"bert keeps a recent emoji", kBert, "\xF0\x9F\xAB\xA0", "\xF0\x9F\xAB\xA0"},
      {"bert strips accents before lower-casing", kBert, "\xC4\xB0", "i"},
      {"bert without lowercase keeps accents",
       {{"type", "BertNormalizer"}, {"lowercase", false}},
       "\xC3\x9Cn\xC3\xAF",
       "\xC3\x9Cn\xC3\xAF"},
      {"bert strip_accents alone",
       {{"type", "BertNormalizer"}, {"lowercase", false}, {"strip_accents", true}},
       "\xC3\x9Cn\xC3\xAF",
       "Uni"},
      {"bert leaves ideographs alone when told",
       {{"type", "BertNormalizer"}, {"handle_chinese_chars", false}},
       "\xE4\xB8\xAD\xE6\x96\x87",
       "\xE4\xB8\xAD\xE6\x96\x87"},
      {"lowercase is full and context-free", lower,
       "\xC4\xB0\xCE\xA3\xE1\xBA\x9E"
       "AB",
       "i\xCC\x87\xCF\x83\xC3\x9F"
       "ab"},
      {"NFC composes", {{"type", "NFC"}}, "e\xCC\x81", "\xC3\xA9"},
      {"NFD decomposes", {{"type", "NFD"}}, "\xC3\xA9", "e\xCC\x81"},
      {"NFKC folds ligatures", {{"type", "NFKC"}}, "\xEF\xAC\x81", "fi"},
      {"NFKD folds and decomposes", nfkd, "\xEF\xAC\x81\xC3\xA9", "fie\xCC\x81"},
      {"StripAccents does not decompose", strip_accents,
       "\xC3\xA9"
       "e\xCC\x81",
       "\xC3\xA9"
       "e"},
      {"sequence NFKD StripAccents Lowercase",
       {{"type", "Sequence"}, {"normalizers", {nfkd, strip_accents, lower}}},
       "\xE1\xBA\xAD\xE2\x80\xA6",
       "a..."},
      {"strip both", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \xE3\x80\x80hi \n", "hi"},
      {"strip left", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, "  hi \n", "hi \n"},
      {"strip right", {{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}}, "  hi \n", "  hi"},
      {"strip all blank", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \t ", ""},
      {"replace a string",
       {{"type", "Replace"}, {"pattern", {{"String", "''"}}}, {"content", "\""}},
       "it''s ''",
       "it\"s \""},
      {"replace a regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}},
       "a    b  c d",
       "a b c d"},
      {"replace content is literal",
       {{"type", "Replace"}, {"pattern", {{"Regex", "(b)"}}}, {"content", "$1"}},
       "abc",
       "a$1c"},
      {"prepend", {{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}}, "hi", "\xE2\x96\x81hi"},
      {"prepend skips empty text", {{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}}, "", ""},
  };
  // The case id is streamed so a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(normalized(c.node, c.input), c.expected) << c.id;
  // A null node, meaning no normalizer in the tokenizer file, gives a null pointer instead of a
  // pass-through object.
  EXPECT_EQ(make_normalizer(nullptr), nullptr);
}

TEST(PreTokenizer, SplitsPiecesAsTheTokenizersLibraryDoes) {
  using V = std::vector<std::string>;
  const std::string sp = "\xE2\x96\x81";  // U+2581
  // The prefix blank is turned off here. The "adds a prefix blank" case leaves the flag out and
  // does get one, so the default is on.
  const json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
  // Cases cover the Bert, Whitespace, Punctuation, Digits, Metaspace, ByteLevel and Sequence
  // kinds. In the Sequence case, each stage splits the pieces left by the one before: "ab12 c3" is
  // split at blanks first, then each digit is isolated.
  const struct {
    const char* id;
    json node;
    std::string input;
    V expected;
  } cases[] = {
      {"bert",
       {{"type", "BertPreTokenizer"}},
       "Hey friend!     How are you?!?",
       {"Hey", "friend", "!", "How", "are", "you", "?", "!", "?"}},
      {"bert: ASCII symbols split, other symbols stay",
       {{"type", "BertPreTokenizer"}},
       "a$b\xC2\xA9"
       "c",
       {"a", "$",
        "b\xC2\xA9"
        "c"}},
      {"whitespace", {{"type", "Whitespace"}}, "don't stop!!", {"don", "'", "t", "stop", "!!"}},
      {"whitespace drops a lone line feed", {{"type", "Whitespace"}}, "\n", {}},
      {"whitespace split", {{"type", "WhitespaceSplit"}}, "Hey, man,\u3000Good?", {"Hey,", "man,", "Good?"}},
      {"punctuation isolated by default",
       {{"type", "Punctuation"}},
       "Hey friend!     How are you?!?",
       {"Hey friend", "!", "     How are you", "?", "!", "?"}},
      {"digits together",
       {{"type", "Digits"}, {"individual_digits", false}},
       "Hey 123 friend!",
       {"Hey ", "123", " friend!"}},
      {"digits one by one",
       {{"type", "Digits"}, {"individual_digits", true}},
       "Hey 123 friend!",
       {"Hey ", "1", "2", "3", " friend!"}},
      {"metaspace",
       {{"type", "Metaspace"}, {"replacement", sp}, {"prepend_scheme", "always"}, {"split", true}},
       "Hey   friend!",
       {sp + "Hey", sp, sp, sp + "friend!"}},
      {"metaspace without split",
       {{"type", "Metaspace"}, {"split", false}},
       "Hey friend!",
       {sp + "Hey" + sp + "friend!"}},
      {"metaspace never", {{"type", "Metaspace"}, {"prepend_scheme", "never"}}, "Hey friend", {"Hey", sp + "friend"}},
      {"metaspace legacy add_prefix_space false", {{"type", "Metaspace"}, {"add_prefix_space", false}}, "Hey", {"Hey"}},
      {"byte level, GPT-2 pattern",
       byte_level,
       "Hello there\nHello there",
       {"Hello", "\xC4\xA0there", "\xC4\x8A", "Hello", "\xC4\xA0there"}},
      {"byte level keeps the last blank for the next word",
       byte_level,
       "Hello there       dear",
       {"Hello", "\xC4\xA0there", "\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0",
        "\xC4\xA0"
        "dear"}},
      {"byte level contractions are lower case", byte_level, "it's it'S", {"it", "'s", "\xC4\xA0it", "'", "S"}},
      {"byte level maps every byte",
       byte_level,
       "\xC3\xA9 \xF0\x9F\xA4\x97",
       {"\xC3\x83\xC2\xA9", "\xC4\xA0\xC3\xB0\xC5\x81\xC2\xA4\xC4\xB9"}},
      {"byte level adds a prefix blank", {{"type", "ByteLevel"}}, "Hello", {"\xC4\xA0Hello"}},
      {"byte level without the pattern",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}},
       "a b",
       {"a\xC4\xA0"
        "b"}},
      {"sequence",
       {{"type", "Sequence"},
        {"pretokenizers", {{{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}},
       "ab12 c3",
       {"ab", "1", "2", "c", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.node, c.input), c.expected) << c.id;
  EXPECT_EQ(make_pre_tokenizer(nullptr), nullptr);
}

TEST(PreTokenizer, SplitBehaviorsOnAStringAndAnInvertedRegex) {
  using V = std::vector<std::string>;
  // One table holds the expected pieces for each Split behavior, on two inputs: a plain "-"
  // delimiter with a doubled dash, and an inverted regex whose matches are the words and
  // punctuation.
  const struct {
    const char* behavior;
    V on_dashes;
    V inverted;
  } cases[] = {
      {"Removed", {"the", "final", "countdown"}, {"How", "are", "you", "doing", "?"}},
      {"Isolated", {"the", "-", "final", "-", "-", "countdown"}, {"How", " ", "are", " ", "you", " ", "doing", "?"}},
      {"MergedWithPrevious", {"the-", "final-", "-", "countdown"}, {"How ", "are ", "you ", "doing", "?"}},
      {"MergedWithNext", {"the", "-final", "-", "-countdown"}, {"How", " are", " you", " doing", "?"}},
      {"Contiguous", {"the", "-", "final", "--", "countdown"}, {"How", " ", "are", " ", "you", " ", "doing?"}},
  };
  for (const auto& c : cases) {
    const json dashes = {
        {"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", false}};
    EXPECT_EQ(pieces(dashes, "the-final--countdown"), c.on_dashes) << c.behavior;
    const json words = {
        {"type", "Split"}, {"pattern", {{"Regex", R"(\w+|[^\w\s]+)"}}}, {"behavior", c.behavior}, {"invert", true}};
    // With invert the blanks between matches are the pieces that move. Contiguous here joins the
    // adjacent matches "doing" and "?".
    EXPECT_EQ(pieces(words, "How are you doing?"), c.inverted) << c.behavior;
  }
}

TEST(PreTokenizer, ByteLevelAlphabetLandmarks) {
  const struct {
    unsigned char byte;
    const char* text;
  } cases[] = {{0x00, "\xC4\x80"}, {0x09, "\xC4\x89"}, {0x0A, "\xC4\x8A"}, {0x20, "\xC4\xA0"},
               {0x41, "A"},        {0x7F, "\xC4\xA1"}, {0x80, "\xC4\xA2"}, {0xA0, "\xC5\x82"},
               {0xA1, "\xC2\xA1"}, {0xAD, "\xC5\x83"}, {0xFF, "\xC3\xBF"}};
  // The byte is printed as int because an unsigned char would stream as a raw character.
  for (const auto& c : cases) EXPECT_EQ(byte_level_char(c.byte), c.text) << int(c.byte);
}

// Each bad node must throw Error whose message contains the given fragment. This holds for an
// unknown kind nested inside a Sequence, an invalid regex, an unknown Split behavior, Metaspace
// flags that disagree, and a node with no type.
TEST(PreTokenizer, RejectsUnknownKindsAndBadSettings) {
  const struct {
    const char* id;
    json node;
    const char* message;
  } cases[] = {
      {"unknown", {{"type", "UnicodeScripts"}}, "unsupported pre-tokenizer type \"UnicodeScripts\""},
      {"unknown inside a sequence",
       {{"type", "Sequence"}, {"pretokenizers", {{{"type", "FixedLength"}}}}},
       "unsupported pre-tokenizer type \"FixedLength\""},
      {"bad regex", {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Removed"}}, "invalid regex ("},
      {"bad behavior",
       {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}},
       "Split: unknown behavior \"Sideways\""},
      {"prefix flags disagree",
       {{"type", "Metaspace"}, {"add_prefix_space", false}, {"prepend_scheme", "always"}},
       "add_prefix_space does not match declared prepend_scheme"},
      {"no type", {{"behavior", "Removed"}}, "pre_tokenizer has no \"type\""},
  };
  for (const auto& c : cases) {
    try {
      make_pre_tokenizer(c.node);
      ADD_FAILURE() << c.id << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.id << ": " << e.message();
    }
  }
  try {
    // Normalizer Sequences are checked element by element too, and the message must match exactly.
    make_normalizer({{"type", "Sequence"}, {"normalizers", {{{"type", "Precompiled"}}}}});
    ADD_FAILURE() << "Precompiled accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "unsupported normalizer type \"Precompiled\"");
  }
}

}  // namespace
}  // namespace quorvanel::embed::static_model
