#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/json/compact_value.h"
#include "common/json/object_writer.h"
#include "common/json/reader.h"
#include "common/json/record_source.h"
#include "common/json/value.h"

namespace tovra::json {
namespace {

std::string compact(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? to_compact(*v) : std::string();
}

std::string parse_error(std::string_view text) {
  auto v = parse(text);
  EXPECT_FALSE(v.has_value()) << text;
  return v ? std::string() : v.error().message;
}

TEST(JsonCanonicalText, NumbersAndKeysTakeTheirCanonicalForm) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"ab":1,"a":2,"b":3})", R"({"a":2,"ab":1,"b":3})"},
      {"1.50", "1.5"},
      {"100", "100"},
      {"1e2", "100.0"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"1e16", "1e16"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"123456.789", "123456.789"},
      {"-12.5e3", "-12500.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e-400", "0.0"},
      {R"("\u001f")", R"("\u001f")"},
      {R"("é/\/")", R"("é//")"},
      {R"("\b\t\n\f\r\"\\")", R"("\b\t\n\f\r\"\\")"},
      {R"("\u007f\u00e9")", "\"\x7f\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3})"},
      {R"({"c":1,"b":2,"a":3,"b":4,"c":5,"c":6})", R"({"a":3,"b":4,"c":6})"},
      {R"({"b":{"y":1,"x":2,"y":3},"a":[{"z":1,"z":2}]})", R"({"a":[{"z":2}],"b":{"x":2,"y":3}})"},
      {" [ 1 , { } , [ ] ] ", "[1,{},[]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(compact(c.input), c.expected);
  }
}

// Keys in ascending, descending and shuffled order, with repeats, read to the
// same object as inserting them one by one (a repeated key keeps its last
// value). Short keys, and long ones that agree in their first sixteen bytes
// and differ only after them; objects of a few members (ordered apart from
// large ones) and large ones. Every member's value holds an object and an
// array of its own, so that nested values are read while their parent's
// members are still being gathered.
TEST(JsonCanonicalText, AnyKeyOrderReadsLikeInsertingEachKeyInTurn) {
  struct Size {
    int members;
    int distinct;
  };
  for (const Size size : {Size{2, 1}, Size{3, 3}, Size{7, 5}, Size{32, 32}, Size{33, 20}, Size{40, 40},
                          Size{3000, 1000}}) {
    for (const std::string prefix : {"k", "a-prefix-longer-than-sixteen-bytes-"}) {
      std::vector<std::string> keys;
      for (int i = 0; i < size.members; ++i) keys.push_back(prefix + std::to_string(i * 7919 % size.distinct));
      std::vector<std::vector<std::string>> orders = {keys, keys, keys};
      std::sort(orders[0].begin(), orders[0].end());
      std::sort(orders[1].begin(), orders[1].end(), std::greater<>());
      std::mt19937 random(7);
      std::shuffle(orders[2].begin(), orders[2].end(), random);
      for (std::size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE(prefix + " members " + std::to_string(size.members) + " order " + std::to_string(o));
        std::string text = "{";
        Object expected;
        for (std::size_t i = 0; i < orders[o].size(); ++i) {
          if (i > 0) text += ',';
          const std::string n = std::to_string(i);
          text += '"' + orders[o][i] + "\":{\"z\":[" + n + ",{\"b\":1,\"a\":" + n + "}],\"y\":" + n + "}";
          expected.set(orders[o][i],
                       Value(Object{{"y", Value(static_cast<std::uint64_t>(i))},
                                    {"z", Value(Array{Value(static_cast<std::uint64_t>(i)),
                                                      Value(Object{{"a", Value(static_cast<std::uint64_t>(i))},
                                                                   {"b", Value(1)}})})}}));
        }
        text += '}';
        auto read = parse(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->as_object(), expected);
        EXPECT_EQ(read->as_object().size(), static_cast<std::size_t>(size.distinct));
      }
    }
  }
}

TEST(JsonCanonicalText, NumberKindsAreFixedWhenRead) {
  EXPECT_EQ(parse("5")->kind(), Kind::Unsigned);
  EXPECT_EQ(parse("-5")->kind(), Kind::Signed);
  EXPECT_EQ(parse("5.0")->kind(), Kind::Float);
  EXPECT_EQ(parse("18446744073709551616")->kind(), Kind::Float);
}

// Copies and moves between kinds, also from a value held inside the target,
// and reading a value as a kind it is not.
TEST(JsonValue, AssignmentsTakeTheOtherValueWhateverEitherHolds) {
  const std::vector<Value> kinds = {Value(), Value(true), Value(7), Value(-7), Value(1.5), Value("a string longer than sso"),
                                    Value(Array{Value(1), Value("x")}), Value(Object{{"k", Value(Array{Value(2)})}})};
  for (const Value& from : kinds) {
    for (const Value& to : kinds) {
      Value copied = to;
      copied = from;
      EXPECT_EQ(copied, from);
      Value source = from;
      Value moved = to;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      EXPECT_EQ(source.kind(), from.kind());  // a moved-from value keeps its kind, as a variant's does
    }
  }
  Value outer(Array{Value(Object{{"inner", Value(Array{Value("deep text longer than sso")})}})});
  const Value inner = outer.as_array()[0];
  outer = outer.as_array()[0];
  EXPECT_EQ(outer, inner);
  outer = std::move(outer.as_object().find("inner")->as_array()[0]);
  EXPECT_EQ(outer, Value("deep text longer than sso"));
  const Value& same = outer;
  outer = same;
  EXPECT_EQ(outer, Value("deep text longer than sso"));
  EXPECT_THROW((void)Value(5).as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value("5").as_unsigned(), std::bad_variant_access);
  EXPECT_NE(Value(0.0), Value(0));
  EXPECT_EQ(Value(-0.0), Value(0.0));
}

TEST(JsonCompactValue, KeepsOneTextPerValue) {
  const CompactValue null_value;
  EXPECT_TRUE(null_value.is_null());
  EXPECT_EQ(null_value.text(), "null");
  EXPECT_EQ(null_value.parse(), Value());
  EXPECT_EQ(CompactValue(Value()), null_value);

  // Other layouts and key orders of one value give one text; -0.0 and 0.0,
  // equal as values, are written apart and so stay apart.
  auto a = CompactValue::from_text(" { \"b\" : [ 1.0E0 , \"\\u00e9\" ] , \"a\" : {} } ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), R"({"a":{},"b":[1.0,"é"]})");
  EXPECT_TRUE(a->is_object());
  EXPECT_EQ(*a, CompactValue(Object{{"b", Array{Value(1.0), Value("é")}}, {"a", Object{}}}));
  EXPECT_NE(*CompactValue::from_text(R"({"x":-0.0})"), *CompactValue::from_text(R"({"x":0.0})"));
  EXPECT_FALSE(CompactValue(Array{}).is_object());
  EXPECT_FALSE(CompactValue("{").is_object());

  EXPECT_FALSE(CompactValue::from_text("{\"a\":}"));
  EXPECT_FALSE(CompactValue::from_text(""));
}

TEST(JsonCompactValue, OneMemberIsReadAsTheTreeHasIt) {
  auto v = CompactValue::from_text(R"({"b":{"type":"inner","c":[{"type":1}]},"a\"b":"q","ab":[[],{}],"a":null,
      "type":"outer","z":{"":-0.0},"_x":{"deep":[[[["x"]]]]},"e":"x\\","f":"\"\\\\\"","g\\":["\\"]})");
  ASSERT_TRUE(v);
  const Value tree = v->parse();
  // Every key there, keys only nested, prefixes of keys, keys past the last.
  // Values that end in escaped backslashes or quotes, and a key with one.
  for (const char* key :
       {"a", "a\"b", "ab", "b", "type", "z", "_x", "e", "f", "g\\", "", "c", "deep", "a\"", "aa", "ty", "zz", "~"}) {
    SCOPED_TRACE(key);
    const Value* want = tree.get(key);
    const std::optional<Value> got = v->member(key);
    EXPECT_EQ(got.has_value(), want != nullptr);
    EXPECT_EQ(v->contains(key), want != nullptr);
    if (want && got) {
      EXPECT_EQ(to_compact(*got), to_compact(*want));
    }
  }
  Value picked = tree;
  picked.as_object().erase_if([](std::string_view k) { return k != "a\"b" && k != "type" && k != "_x" && k != "f"; });
  EXPECT_EQ(to_compact(v->pick({"type", "a\"b", "_x", "f", "absent"})), to_compact(picked));
  for (const CompactValue& other : {CompactValue(), CompactValue(Array{Value(Object{{"type", Value(1)}})}),
                                    CompactValue("{\"type\":1}")}) {
    EXPECT_FALSE(other.member("type"));
    EXPECT_FALSE(other.contains("type"));
    EXPECT_TRUE(other.pick({"type"}).is_null());
  }
}

TEST(JsonCompactValue, AValueBuiltDeeperThanTextsMayNestParsesBack) {
  Value deep = Value("leaf");
  for (int i = 0; i < kMaxDepth + 20; ++i) deep = Value(Array{std::move(deep), Value(Object{{"k", Value(i)}})});
  const CompactValue kept(deep);
  EXPECT_EQ(kept.parse(), deep);
}

TEST(JsonCanonicalText, IndentedLayout) {
  auto v = parse(R"({"z":[1,{"y":null,"x":[]}],"a":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_indented(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_indented(Value(Array{})), "[]");
}

TEST(JsonCanonicalText, NonFiniteFloatsAreNull) {
  EXPECT_EQ(to_compact(Value(Array{Value(1.0 / 0.0), Value(-1.0 / 0.0)})), "[null,null]");
}

TEST(JsonWriter, EscapesEveryByteThatNeedsItAlsoInLongTexts) {
  std::string out;
  write_string(out, std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 14));
  EXPECT_EQ(out, R"("q\"b\\\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9\"");

  // A whole file kept as one string: escapes dense and sparse, on both sides
  // of the slices the writer works in.
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) {
    text += "  {\n    \"id\": \"srv-" + std::to_string(i) + "\",\n";
    text += std::string(static_cast<std::size_t>(i % 97), 'x') + '\\' + static_cast<char>(i % 32) + "\xd0\x96";
  }
  std::string written;
  write_string(written, text);
  auto back = parse(written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->as_string(), text);
}

TEST(JsonReader, ErrorsNameTheirPlace) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_error(c.input), c.error);
  }
}

// Strings are scanned sixteen bytes at a time: an escape, a multi-byte
// character or a faulty byte reads the same at every place of a block.
TEST(JsonReader, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  struct Case {
    std::string_view inserted;
    std::string_view decoded;  // empty for a fault
    bool fault_at_byte;        // the fault is placed at the byte (else at the string's end)
    const char* error;
  } cases[] = {
      {"\\n", "\n", false, ""},
      {"\\u00e9\\ud83d\\ude00", "\xc3\xa9\xf0\x9f\x98\x80", false, ""},
      {"\xc3\xa9", "\xc3\xa9", false, ""},
      {"\xf0\x9f\x87\xa9\\\"", "\xf0\x9f\x87\xa9\"", false, ""},
      {"\xff", "", false, "invalid unicode code point"},
      {"\xe2\x82", "", false, "invalid unicode code point"},
      {"\x01", "", true, "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  for (const Case& c : cases) {
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 33, 47}) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'x');
        const std::string after(length - at, 'y');
        const std::string body = before + std::string(c.inserted) + after;
        SCOPED_TRACE(testing::PrintToString(body));
        for (const bool as_key : {false, true}) {
          const std::string text = as_key ? "{\"" + body + "\":1}" : "\"" + body + "\"";
          auto read = parse(text);
          if (c.decoded.empty()) {
            ASSERT_FALSE(read);
            // Columns count bytes: the opening brace and quote come first.
            const std::size_t column = (as_key ? 2 : 1) + (c.fault_at_byte ? at + 1 : body.size());
            EXPECT_EQ(read.error().message, std::string(c.error) + " at line 1 column " + std::to_string(column));
            continue;
          }
          ASSERT_TRUE(read) << read.error().message;
          const std::string expected = before + std::string(c.decoded) + after;
          if (as_key) {
            ASSERT_EQ(read->as_object().size(), 1u);
            EXPECT_EQ(read->as_object().begin()->key, expected);
          } else {
            EXPECT_EQ(read->as_string(), expected);
          }
        }
      }
    }
  }
}

// Sibling objects that repeat their key order take the order worked out for
// the first of them; objects whose keys differ in any way are ordered anew.
TEST(JsonReader, SiblingObjectsInOneKeyOrderReadAsEachAlone) {
  std::vector<std::string> objects = {
      R"({"b":1,"a":2,"b":3})", R"({"b":4,"a":5,"b":6})", R"({"b":7,"c":8,"a":9})", R"({"c":1,"b":2,"a":3})",
      R"({"c":1,"b":2,"a":3,"a":4})", R"({"bb":1,"b":2})", R"({"b":1,"bb":2})", R"({"id":"x","order":1,"name":"n"})",
      R"({"id":"y","order":2,"name":"m"})", R"({"id":"y","order":2,"nam":"m"})"};
  // The same objects again, each sixteen levels deeper, where they share
  // what the reader remembers with the shallow ones.
  std::string deep = "[";
  for (const std::string& o : objects) deep += std::string(16, '[') + o + std::string(16, ']') + ",";
  std::string flat = "[";
  for (const std::string& o : objects) flat += o + ",";
  for (std::string* text : {&flat, &deep}) {
    text->back() = ']';
    auto read = parse(*text);
    ASSERT_TRUE(read) << read.error().message;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const Value* item = &read->as_array()[i];
      while (item->is_array()) item = &item->as_array()[0];
      EXPECT_EQ(to_compact(*item), compact(objects[i]));
    }
  }
  EXPECT_EQ(compact(R"([{"b":1,"a":2,"b":3},{"b":4,"a":5,"b":6}])"), R"([{"a":2,"b":3},{"a":5,"b":6}])");
  EXPECT_EQ(compact(R"([{"b":7,"c":8,"a":9},{"c":1,"b":2,"a":3}])"), R"([{"a":9,"b":7,"c":8},{"a":3,"b":2,"c":1}])");
  EXPECT_EQ(compact(R"([{"id":"y","order":2,"name":"m"},{"id":"y","order":2,"nam":"m"}])"),
            R"([{"id":"y","name":"m","order":2},{"id":"y","nam":"m","order":2}])");
}

// Short strings are copied in pieces of eight, four and single bytes, and
// keys matched the same way: every length reads whole, as a value, as a key,
// and as the key of a sibling that is matched against the one before.
TEST(JsonReader, StringsOfEveryShortLengthReadWhole) {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string_view tail : {"", "\xc3\xa9"}) {
      std::string body;
      for (std::size_t i = 0; i < length; ++i) body += static_cast<char>('a' + (i * 7) % 26);
      body += tail;
      SCOPED_TRACE(body);
      auto value = parse("[\"" + body + "\",\"" + body + "\"]");
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(value->as_array()[0].as_string(), body);
      EXPECT_EQ(value->as_array()[1].as_string(), body);
      auto keyed = parse("[{\"" + body + "\":1,\"x\":2},{\"" + body + "\":3,\"x\":4},{\"" + body + "y\":5,\"x\":6}]");
      ASSERT_TRUE(keyed) << keyed.error().message;
      const Array& objects = keyed->as_array();
      for (std::size_t i = 0; i < 3; ++i) {
        const std::string key = i < 2 ? body : body + "y";
        const Value* at = objects[i].get(key);
        ASSERT_NE(at, nullptr) << i;
        EXPECT_EQ(at->as_unsigned(), 2 * i + 1);
        EXPECT_EQ(objects[i].as_object().size(), key == "x" ? 1u : 2u);
      }
    }
  }
}

// A run of sibling objects in one key order is read member by member into
// the places the first of them was given; an object that leaves that order
// anywhere (another key, one less, one more, a key twice, a key written with
// an escape, an empty object) reads as it would alone, and so does the one
// after it. Each object holds another one whose shape alternates, read in
// place while its parent is.
TEST(JsonReader, SiblingsThatLeaveTheirKeyOrderAnywhereReadAsEachAlone) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs base = {{"type", "\"vless\""}, {"tag", "\"node\""},   {"server", "\"10.0.0.1\""}, {"server_port", "443"},
                      {"uuid", "\"0b6c1d52-aaaa-4bbb-8ccc-123456789abc\""}, {"flow", "null"},
                      {"tls", ""}};
  const auto nested = [](std::size_t n) {
    return n % 2 == 0 ? std::string(R"({"enabled":true,"fingerprint":"chrome"})")
                      : std::string(R"({"enabled":false,"public_key":"k","short_id":"6ba85179e30d4fc2"})");
  };
  std::vector<Pairs> variants;
  for (std::size_t at = 0; at <= base.size(); ++at) {
    if (at < base.size()) {
      Pairs changed = base, dropped = base, twice = base, escaped = base;
      changed[at].first += "x";
      dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(at));
      twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(at) + 1, {base[at].first, "7"});
      escaped[at].first = "\\u00" + std::string(base[at].first[0] == 't' ? "74" : "73") + base[at].first.substr(1);
      for (Pairs* v : {&changed, &dropped, &twice, &escaped}) variants.push_back(*v);
    }
    Pairs added = base;
    added.insert(added.begin() + static_cast<std::ptrdiff_t>(at), {"added", "[1,{\"b\":1,\"a\":2}]"});
    variants.push_back(added);
  }
  variants.push_back({});
  std::vector<Pairs> sequence;
  for (const Pairs& v : variants) {
    sequence.push_back(base);
    sequence.push_back(base);
    sequence.push_back(v);
  }
  sequence.push_back(base);

  std::string text = "[";
  std::vector<Object> expected;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    std::string object = "{";
    Object alone;
    for (const auto& [key, raw_value] : sequence[i]) {
      const std::string value = raw_value.empty() ? nested(i) : raw_value;
      if (object.size() > 1) object += ",\n  ";
      object += "\"" + key + "\": " + value;
      auto decoded_key = parse("\"" + key + "\"");
      auto decoded_value = parse(value);
      ASSERT_TRUE(decoded_key && decoded_value);
      alone.set(decoded_key->as_string(), *decoded_value);
    }
    text += (i > 0 ? ",\n" : "") + object + "}";
    expected.push_back(std::move(alone));
  }
  text += "]";
  for (const std::string& document : {text, "{\"outbounds\":" + text + "}"}) {
    auto read = parse(document);
    ASSERT_TRUE(read) << read.error().message;
    const Array& objects = read->is_array() ? read->as_array() : read->get("outbounds")->as_array();
    ASSERT_EQ(objects.size(), expected.size());
    for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(objects[i].as_object(), expected[i]) << "object " << i;
  }
}

TEST(JsonReader, The128thNestingLevelIsRefused) {
  const std::string ok_text = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok_text));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Very deep input fails cleanly instead of exhausting the stack.
  const std::string huge(1'000'000, '[');
  EXPECT_EQ(parse_error(huge), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkippingHasNoNestingLimitAndStillChecksSyntax) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  TextReader ok_reader(deep);
  EXPECT_TRUE(ok_reader.skip_value());
  EXPECT_TRUE(ok_reader.finish());

  const std::string broken = std::string(1000, '[') + "1,]" + std::string(999, ']');
  TextReader bad_reader(broken);
  auto skipped = bad_reader.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "trailing comma at line 1 column 1003");
}

// A small record read through both sources, as the state records are.
struct Pair {
  std::string name;
  std::uint64_t count = 7;
};
constexpr std::string_view kPairKeys[] = {"name", "count"};
constexpr RecordSpec kPairSpec{"struct Pair", kPairKeys, 2, 0b01, 1};

template <class Src>
Result<Pair> read_pair(Src& src) {
  Pair p;
  auto field = [&](std::size_t i) -> Status {
    if (i == 0) {
      TOVRA_ASSIGN(p.name, src.string());
    } else {
      TOVRA_ASSIGN(p.count, src.unsigned_int(UINT16_MAX, "u16"));
    }
    return ok();
  };
  TOVRA_TRY(read_record(src, kPairSpec, field));
  return p;
}

Result<Pair> pair_from_text(std::string_view text) {
  return read_text(text, [](TextSource& s) { return read_pair(s); });
}
Result<Pair> pair_from_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  ValueSource s(*v);
  return read_pair(s);
}

TEST(JsonRecords, TextAndValueSourcesAgreeButForPositionsAndDuplicates) {
  struct Case {
    const char* input;
    const char* text_result;   // "name/count" or the error
    const char* value_result;
  } cases[] = {
      {R"({"name":"a","count":3})", "a/3", "a/3"},
      {R"({"name":"a","other":{"deep":[1,2]}})", "a/7", "a/7"},
      {R"(["a"])", "a/7", "a/7"},
      {R"(["a",3])", "a/3", "a/3"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", "b/7"},
      {R"({"count":3})", "missing field `name` at line 1 column 11", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["a",3,4])", "trailing characters at line 1 column 8", "invalid length 3, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair at line 1 column 1",
       "invalid type: integer `5`, expected struct Pair"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"name":"a","count":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 25",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 22",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u16 at line 1 column 23",
       "invalid type: floating point `2.0`, expected u16"},
      {R"({"name":"a","count":"2"})", "invalid type: string \"2\", expected u16 at line 1 column 23",
       "invalid type: string \"2\", expected u16"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12",
       "invalid type: boolean `true`, expected a string"},
  };
  auto show = [](const Result<Pair>& r) {
    return r ? r->name + "/" + std::to_string(r->count) : r.error().message;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(show(pair_from_text(c.input)), c.text_result);
    EXPECT_EQ(show(pair_from_value(c.input)), c.value_result);
  }
}

TEST(JsonRecords, ObjectWriterMatchesTheGenericLayout) {
  // A record written key by key must look exactly like the generic value of
  // the same content (whose keys happen to be in order here).
  std::string indented;
  ObjectWriter w(indented, 0);
  w.string("a", "x");
  w.number("b", 1);
  w.value("c", Value(Array{Value(1u), Value(Object{})}));
  w.optional_string("d", std::nullopt);
  w.finish();
  const Value same = *parse(R"({"a":"x","b":1,"c":[1,{}],"d":null})");
  EXPECT_EQ(indented, to_indented(same));

  std::string compact_text;
  ObjectWriter cw(compact_text, -1);
  cw.string("a", "x");
  cw.number("b", 1);
  cw.value("c", Value(Array{Value(1u), Value(Object{})}));
  cw.optional_string("d", std::nullopt);
  cw.finish();
  EXPECT_EQ(compact_text, to_compact(same));
}

}  // namespace
}  // namespace tovra::json
