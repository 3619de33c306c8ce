#include <gtest/gtest.h>

#include <string>

#include "qmp/canonical_json.h"
#include "qmp/json.h"

namespace {

using tolvane::qmp::CanonicalJson;
using tolvane::qmp::Json;
using tolvane::qmp::parse_json;
using tolvane::qmp::to_json_text;

struct BadText {
  std::string text;
  std::string error;
};

TEST(QmpJson, ParseErrorsNameTheFaultAndItsPlace) {
  // Past 64 members an object's repeated keys are dropped as it is read.
  std::string many = "{";
  for (int i = 0; i < 70; ++i) many += "\"k" + std::to_string(i % 3) + "\":{\"b\":1,\"a\":2},";
  const BadText cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals!", "expected ident at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      // The same faults inside objects, keys and the strings with escapes.
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"a\\q\":1}", "invalid escape at line 1 column 5"},
      {"{\"ab", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\\", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[\"\\n\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"[\"\\n\xff\"]", "invalid unicode code point at line 1 column 6"},
      {"{\"b\":{\"b\":{\"a\":1,\"a\"}}}", "expected `:` at line 1 column 21"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"{\"a\":1e99999999999}", "number out of range at line 1 column 17"},
      {"{\"b\":[1,{\"a\":-}]}", "invalid number at line 1 column 15"},
      {"{\"b\":0,\"a\":tru}", "expected ident at line 1 column 15"},
      {"\r\n{\"b\":1,\r\n \"a\" 2}", "expected `:` at line 3 column 6"},
      {"{\"b\":{\"a\":1}} x", "trailing characters at line 1 column 15"},
      {"{\"a\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 18"},
      {many, "EOF while parsing a value at line 1 column 1331"},
      {many + "\"k1\" 1}", "expected `:` at line 1 column 1337"},
      {many + "\"k1\":{\"b\":1,\"a\":}}", "expected value at line 1 column 1348"},
      {many + "\"\\u00", "EOF while parsing a string at line 1 column 1336"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
    auto written = CanonicalJson::parse(text);
    ASSERT_FALSE(written) << text;
    EXPECT_EQ(written.error(), error) << text;
  }
}

TEST(QmpJson, NestingStopsAt128Levels) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(deep_ok));
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_json(too_deep).error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_json(objects).error(), "recursion limit exceeded at line 1 column 636");
  EXPECT_TRUE(CanonicalJson::parse(deep_ok));
  EXPECT_EQ(CanonicalJson::parse(objects).error(), "recursion limit exceeded at line 1 column 636");
}

// The one-pass writer gives what the tree and its writer give, byte for byte.
TEST(QmpJson, OnePassTextIsTheTreesText) {
  std::string many = "{";
  for (int i = 19; i >= 0; --i) many += "\"k" + std::to_string(i) + "\":{\"b\":" + std::to_string(i) + ",\"a\":0},";
  many += "\"k5\":\"last\"}";
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"k":1,"a":0,"k":{"y":1,"x":2}})", R"({"a":0,"k":{"x":2,"y":1}})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      // Byte order of the keys as read, not as escaped: '"' sorts before '#'.
      {R"({"#":1,"\"":2,"\u0023x":3})", R"({"\"":2,"#":1,"#x":3})"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"\\u00e9\":3}", "{\"z\":2,\"\xc3\xa9\":3}"},
      {R"({"z":[{"b":1,"a":2},[{"d":1,"c":{"f":1,"e":2}}]],"y":null})",
       R"({"y":null,"z":[{"a":2,"b":1},[{"c":{"e":2,"f":1},"d":1}]]})"},
      {" [ \"a\\/b\\u0001\\t\x7f\" , 1E2 , -0 , true , false , {} , [ ] , 18446744073709551616 ]\r\n",
       "[\"a/b\\u0001\\t\x7f\",100.0,-0.0,true,false,{},[],1.8446744073709552e19]"},
      {many, to_json_text(*parse_json(many))},
  };
  for (const auto& [text, written] : cases) {
    auto canonical = CanonicalJson::parse(text);
    ASSERT_TRUE(canonical) << text;
    EXPECT_EQ(canonical->text(), written) << text;
    EXPECT_EQ(canonical->text(), to_json_text(*parse_json(text))) << text;
  }
}

// Objects out of order inside others that are too, and objects with many
// repeated keys: the shapes whose text is put together at the end (objects
// past 4 KiB), or whose repeats are dropped before the object closes.
TEST(QmpJson, OnePassTextIsTheTreesTextForNestedAndRepeatedMembers) {
  std::string deep = "\"" + std::string(5000, 'x') + "\"";
  for (int i = 0; i < 90; ++i) {  // 120 levels with the arrays
    deep = "{\"z\":" + std::to_string(i) + ",\"b\":" + (i % 3 == 0 ? "[" + deep + "]" : deep) +
           ",\"a\":{\"y\":1,\"x\":0,\"y\":2},\"z\":" + std::to_string(-i) + "}";
  }
  std::string repeats = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string inner = i % 2 == 0 ? R"({"b":{"d":1,"c":2,"d":3},"a":[{"f":1,"e":2}]})" : R"({"a":1,"b":2})";
    repeats += "\"k" + std::to_string((i * 7) % 11) + "\":" + inner + ",";
  }
  repeats += "\"k0\":\"last\"}";
  // Dropped or sorted at the 64th member, and in order after it.
  std::string dropped = "{";
  std::string sorted = "{";
  for (int i = 0; i < 64; ++i) {
    dropped += "\"a\":" + std::to_string(i) + ",";
    sorted += "\"k" + std::to_string(99 - i) + "\":" + std::to_string(i) + ",";
  }
  dropped += "\"b\":{\"d\":1,\"c\":0}}";
  sorted += "\"z\":{\"d\":1,\"c\":0}}";
  std::string small_deep = "0";
  for (int i = 0; i < 120; ++i) small_deep = "{\"b\":" + small_deep + ",\"a\":" + std::to_string(i) + "}";
  const std::string cases[] = {
      dropped,
      sorted,
      small_deep,
      deep,
      "[" + deep + "," + deep + "]",
      repeats,
      R"([{"b":{"b":{"b":1,"a":1},"b":{"y":2,"x":1}},"a":0},{"b":{"a":1}},{"y":{"b":1,"a":0},"x":0}])",
  };
  for (const auto& text : cases) {
    auto canonical = CanonicalJson::parse(text);
    ASSERT_TRUE(canonical) << text;
    auto tree = parse_json(text);
    EXPECT_EQ(canonical->text(), to_json_text(*tree)) << text;
    if (!tree->is_object()) continue;
    for (const auto& [key, value] : tree->items()) EXPECT_EQ(canonical->member(key), to_json_text(value)) << key;
  }
}

TEST(QmpJson, OuterMembersAreFoundInTheWrittenText) {
  auto reply = CanonicalJson::parse(R"( {"return": {"b": 1, "a": [2]}, "event": "E", "error": 3, "event": "F"} )");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_object());
  EXPECT_EQ(reply->member("event"), "\"F\"");
  EXPECT_EQ(reply->member("error"), "3");
  EXPECT_EQ(reply->member("even"), std::nullopt);
  EXPECT_EQ(reply->tree()["return"]["b"], 1);
  EXPECT_EQ(reply->take_member("return"), R"({"a":[2],"b":1})");
  EXPECT_EQ(reply->take_member("return"), std::nullopt);  // taken with the rest of the text

  // Keys are looked for as they were read, escapes and all.
  auto escaped = CanonicalJson::parse(R"({"a\\b":3,"\u00e9":{"b":{"b":1,"a":2},"a":0},"\"q":1,"\"q":[]})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->member("\"q"), "[]");
  EXPECT_EQ(escaped->member("\xc3\xa9"), R"({"a":0,"b":{"a":2,"b":1}})");
  EXPECT_EQ(escaped->member("a\\b"), "3");
  EXPECT_EQ(escaped->member("a\\"), std::nullopt);
  EXPECT_EQ(escaped->member("\xc3"), std::nullopt);

  auto list = CanonicalJson::parse(R"([{"return": 1}])");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->is_object());
  EXPECT_EQ(list->member("return"), std::nullopt);
}

TEST(QmpJson, ValuesKeepTheirKinds) {
  auto value = parse_json(
      " {\"u\": 18446744073709551615, \"i\": -9223372036854775808, \"big\": 18446744073709551616,"
      " \"f\": 1.5, \"z\": -0, \"e\": 1E2, \"s\": \"a\\u00e9\\ud83d\\ude00\\/\", \"k\": 1, \"k\": 2,"
      " \"n\": null, \"t\": true} \r\n");
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE((*value)["u"].is_number_unsigned());
  EXPECT_EQ((*value)["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*value)["i"].is_number_integer());
  EXPECT_EQ((*value)["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*value)["big"].is_number_float());
  EXPECT_TRUE((*value)["z"].is_number_float());
  EXPECT_TRUE((*value)["e"].is_number_float());
  EXPECT_EQ((*value)["s"].get<std::string>(), "a\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ((*value)["k"], 2);  // a repeated key keeps its last value
  EXPECT_EQ(to_json_text(*value),
            "{\"big\":1.8446744073709552e19,\"e\":100.0,\"f\":1.5,\"i\":-9223372036854775808,\"k\":2,\"n\":null,"
            "\"s\":\"a\xc3\xa9\xf0\x9f\x98\x80/\",\"t\":true,\"u\":18446744073709551615,\"z\":-0.0}");
}

TEST(QmpJson, SerialisationIsCompactSortedByBytesAndEscapedOnce) {
  auto value = parse_json(R"({"b": 1, "\u00e9": 2, "B": 3, "a": [1, {"y": 0, "x": 0}]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(to_json_text(*value), "{\"B\":3,\"a\":[1,{\"x\":0,\"y\":0}],\"b\":1,\"\xc3\xa9\":2}");
  const std::string controls = std::string("q\"b\\s/\x7f\b\t\n\f\r\x01\x1f", 14);
  EXPECT_EQ(to_json_text(Json(controls)), "\"q\\\"b\\\\s/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

// A string that is not UTF-8 (neither our reader nor Python makes one) is
// written with U+FFFD for what cannot be read, the rest escaped as always.
TEST(QmpJson, StringsThatAreNotUtf8AreWrittenWithReplacements) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\x01\"\xc3\xa9\x7f\xc3", "\"a\\u0001\\\"\xc3\xa9\x7f\xef\xbf\xbd\""},
      {"\xe2\x82x\n\xf0\x9f\x98\x80\xed\xa0\x80",
       "\"\xef\xbf\xbdx\\n\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(to_json_text(Json(text)), written) << text;
  EXPECT_EQ(to_json_text(Json{{"k\xff", 1}}), "{\"k\xef\xbf\xbd\":1}");
}

// Floats are written with their shortest digits: as plain decimals from 1e-5
// to below 1e16, otherwise with an exponent that has no "+" and no padding.
TEST(QmpJson, FloatsKeepTheirUsualLayout) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"1.0", "1.0"},          {"-0.0", "-0.0"},        {"0e5", "0.0"},
      {"100e0", "100.0"},      {"1.5", "1.5"},          {"-12.25", "-12.25"},
      {"0.1", "0.1"},          {"0.001234", "0.001234"}, {"1e-5", "0.00001"},
      {"1.5e-5", "0.000015"},  {"1e-6", "1e-6"},        {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"}, {"1234567890123456.7", "1234567890123456.8"},
      {"1e16", "1e16"},        {"-2.5e16", "-2.5e16"},  {"1e23", "1e23"},
      {"1.7976931348623157e308", "1.7976931348623157e308"}, {"5e-324", "5e-324"},
      {"100000000000000000000000", "1e23"},
  };
  for (const auto& [text, written] : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value && value->is_number_float()) << text;
    EXPECT_EQ(to_json_text(*value), written) << text;
  }
}

}  // namespace
