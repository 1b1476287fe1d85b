// The shared argument reader: the message forms of every value kind and the
// fetch texts.
#include <gtest/gtest.h>

#include "lib/args.hpp"
#include "lib/json_reader.hpp"

using namespace larko;
using json = nlohmann::json;

// Pins the words an error message uses for each kind of value. Whole numbers stay integers across
// the signed and unsigned 64-bit ranges and become floating point one step beyond:
// 18446744073709551615 is an integer, 18446744073709551616 reads 18446744073709552000.0. Floats
// are expected without an exponent and with a digit after the point, so 1e2 gives 100.0 and 1e-7
// gives 0.0000001.
TEST(JsonReader, FoundDescriptions) {
  struct Case {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"1500.5", "floating point `1500.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.1", "floating point `0.1`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e300", ""},  // checked below
      {"\"a\\\"b\\\\c\\n\\t\\u0000\\u001b\"", "string \"a\\\"b\\\\c\\n\\t\\0\\u{1b}\""},
      {"\"中文\"", "string \"中文\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  // The texts go through jr::parse rather than json::parse, so the table also shows that the
  // reader accepts them. The assertion has to come before v is dereferenced.
  for (const auto& c : cases) {
    auto v = jr::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    if (std::string(c.text) == "1e300") {
      // The expected text is a 1, 300 zeros and ".0", built here because it is too long for the
      // table. The entry's own text is empty, so the loop must continue before the general
      // comparison.
      std::string f = jr::found(*v);
      EXPECT_EQ(f, "floating point `1" + std::string(300, '0') + ".0`");
      continue;
    }
    EXPECT_EQ(jr::found(*v), c.found) << c.text;
  }
}

// Two refusals are kept apart: a whole number outside the wanted range is an "invalid value",
// anything that is not a whole number is an "invalid type". So -1 read as u64 is a value error,
// while 1.0 and "1" read as i64 are type errors; nothing is converted.
TEST(JsonReader, IntegerRules) {
  EXPECT_EQ(*jr::read_i64(json::parse("-5")), -5);
  EXPECT_EQ(jr::read_i64(json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(jr::read_i64(json::parse("1.0")).error(), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(jr::read_i64(json::parse("\"1\"")).error(), "invalid type: string \"1\", expected i64");
  EXPECT_EQ(*jr::read_u64(json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(jr::read_u64(json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(jr::read_u64(json::parse("1500.5")).error(), "invalid type: floating point `1500.5`, expected u64");
  EXPECT_EQ(jr::read_bool(json::parse("null")).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(jr::read_string(json::parse("[1]")).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(jr::invalid_length(3, "struct X with 4 elements"), "invalid length 3, expected struct X with 4 elements");
  EXPECT_EQ(jr::missing_field("path"), "missing field `path`");
}

TEST(JsonReader, ParseErrorsAndNesting) {
  EXPECT_FALSE(jr::parse("{").ok());
  // Lone surrogates (a page's broken text) become U+FFFD; pairs stay.
  EXPECT_EQ(jr::parse("\"a\\ud800b\"")->get<std::string>(), "a\xEF\xBF\xBD" "b");
  // The first element is a low half alone and is replaced; the second is a full pair and comes out
  // as one four-byte character.
  EXPECT_EQ(jr::parse("[\"\\udc00\", \"\\ud83d\\ude00\"]")->dump(), "[\"\xEF\xBF\xBD\",\"\xF0\x9F\x98\x80\"]");
  EXPECT_EQ(jr::parse("\"\\\\ud800\"")->get<std::string>(), "\\ud800");  // an escaped backslash, not an escape
  EXPECT_FALSE(jr::parse("\"\xff\"").ok());  // raw bytes that are not UTF-8
  // These brackets are balanced, so depth alone causes the refusal. With 100 levels accepted
  // below, the deepest allowed nesting lies somewhere from 100 to 199.
  EXPECT_FALSE(jr::parse(std::string(200, '[') + std::string(200, ']')).ok());
  EXPECT_TRUE(jr::parse(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(Args, FetchTexts) {
  auto r = make_request(std::nullopt, "discover_servers", json::object());
  EXPECT_EQ(arg_u64(r, "timeoutMs").error(),
            "invalid args `timeoutMs` for command `discover_servers`: command discover_servers missing required key "
            "timeoutMs");
  // A list has no keys, so it gets the same missing-key text as an empty object.
  auto arr = make_request(std::nullopt, "discover_servers", json::array({1}));
  EXPECT_EQ(arg_u64(arr, "timeoutMs").error(), arg_u64(r, "timeoutMs").error());
  auto bytes = make_bytes_request(std::nullopt, "allow_vault_path", "\x01\x02");
  EXPECT_EQ(arg_string(bytes, "path").error(),
            "invalid args `path` for command `allow_vault_path`: command allow_vault_path expected a value for key "
            "path but the IPC call used a bytes payload");
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {R"({"timeoutMs":"3000"})", "invalid type: string \"3000\", expected u64"},
      {R"({"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timeoutMs":1500.5})", "invalid type: floating point `1500.5`, expected u64"},
      {R"({"timeoutMs":null})", "invalid type: null, expected u64"},
      {R"({"TimeoutMs":5})", "command discover_servers missing required key timeoutMs"},
  };
  for (const auto& c : cases) {
    // The last entry differs from the wanted key in one capital letter and counts as missing: keys
    // are compared with case.
    auto req = make_request(std::nullopt, "discover_servers", json::parse(c.args));
    EXPECT_EQ(arg_u64(req, "timeoutMs").error(),
              std::string("invalid args `timeoutMs` for command `discover_servers`: ") + c.err)
        << c.args;
  }
  // Zero is a value like others and must not be taken for an absent key.
  auto ok = make_request(std::nullopt, "discover_servers", json::parse(R"({"timeoutMs":0})"));
  EXPECT_EQ(*arg_u64(ok, "timeoutMs"), 0u);
}
