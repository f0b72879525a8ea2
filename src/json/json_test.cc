/*
 * Tests the json module end to end. The parser's tests cover its error messages, which must match
 * exactly; raw text and number text kept as written; document lifetime; string decoding; repeated
 * members; case-insensitive lookup; the depth limit; and strict single-value parsing. The decoding
 * helpers are exercised through a sample strict record reader. The writer's tests cover string
 * quoting, sorted and unsorted layout, streaming with raw values, and the Compact and Indent text
 * helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelk::json {
namespace {

// A parse failure is recorded as a non-fatal expectation, with the input and message, and an empty
// Document comes back so the test can go on. Its root is null, as the lifetime test checks.
Document mustParse(std::string_view text) {
  Result<Document> doc = Parse(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().Message();
  return doc.ok() ? *doc : Document();
}

TEST(Parse, RejectsWhatJSONForbids) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string eof = "unexpected end of JSON input";
  // Input that stops early gets the end-of-input message whatever is missing, so "fals" counts as
  // truncated while "trux" names the bad character. A leading zero ends a number, so in "[01]" the
  // '1' comes after an array element, and in "01" after the top-level value.
  const std::vector<Case> cases = {
      {"", eof},
      {" \n\t", eof},
      {"{", eof},
      {"[1,", eof},
      {R"({"a")", eof},
      {R"({"a":)", eof},
      {"tru", eof},
      {R"("abc)", eof},
      {R"("abc\)", eof},
      {R"("\u12)", eof},
      {"-", eof},
      {"1.", eof},
      {"1e+", eof},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"[NaN]", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1 x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", eof},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  // Each rejected input must also yield a SyntaxError and be refused by Valid. ASSERT_FALSE stops
  // the test at the first input that parses.
  for (const Case& c : cases) {
    Result<Document> doc = Parse(c.input);
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().Message(), c.message) << c.input;
    EXPECT_NE(As<SyntaxError>(doc.error()), nullptr) << c.input;
    EXPECT_FALSE(Valid(c.input)) << c.input;
  }
}

TEST(Parse, KeepsNumbersAndRawTextAsWritten) {
  // Number texts must come back exactly as written, with no normalising: 1.50e2 stays "1.50e2" and
  // -0 stays "-0". An integer too large for any machine type still parses.
  Document doc = mustParse(R"(  {"n": [1.50e2, -0, 1E+2, 0.0e-00, 123456789012345678901234567890],
      "a" : [1, {"b": "c"} ] , "d":"e\u0041", "t": true, "f": false, "z": null}  )");
  const Value& root = doc.Root();
  // Raw covers the value's exact source span. Whitespace around the root is excluded, but
  // whitespace inside a container is kept, as the "a" array shows.
  EXPECT_EQ(root.Raw().substr(0, 6), R"({"n": )");
  EXPECT_EQ(root.Raw().back(), '}');
  std::vector<std::string_view> numbers;
  for (const Value& v : root.Get("n")->Items()) numbers.push_back(v.Number());
  EXPECT_EQ(numbers, (std::vector<std::string_view>{"1.50e2", "-0", "1E+2", "0.0e-00",
                                                    "123456789012345678901234567890"}));
  const Value* a = root.Get("a");
  EXPECT_EQ(a->Raw(), R"([1, {"b": "c"} ])");
  EXPECT_EQ(a->Items()[1].Raw(), R"({"b": "c"})");
  EXPECT_EQ(root.Get("d")->Raw(), R"("e\u0041")");
  EXPECT_EQ(root.Get("d")->String(), "eA");
  EXPECT_TRUE(root.Get("t")->Bool());
  EXPECT_TRUE(root.Get("f")->IsBool());
  EXPECT_FALSE(root.Get("f")->Bool());
  EXPECT_TRUE(root.Get("z")->IsNull());
  EXPECT_EQ(root.Get("z")->Raw(), "null");
  EXPECT_EQ(root.Members()[1].raw_name, R"("a")");
  EXPECT_EQ(root.Get("missing"), nullptr);
  // Get looks only inside objects, so on an array it returns null instead of searching the
  // elements.
  EXPECT_EQ(a->Get("b"), nullptr);  // not an object
  EXPECT_EQ(a->Size(), 2u);
}

TEST(Parse, ValuesOutliveTheirFirstDocumentHandle) {
  const Value* name = nullptr;
  Document copy;
  {
    Document doc = mustParse(R"({"name":"left-pad"})");
    // The test relies on document copies sharing the parsed storage. The pointer taken through doc
    // must stay valid after doc is destroyed, for as long as copy lives.
    copy = doc;
    name = doc.Root().Get("name");
  }
  EXPECT_EQ(name->String(), "left-pad");
  EXPECT_EQ(copy.Text(), R"({"name":"left-pad"})");
  EXPECT_TRUE(Document().Root().IsNull());
}

TEST(Parse, DecodesStringsLikeTheConventionalReader) {
  struct Case {
    std::string literal;
    std::string decoded;
  };
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<Case> cases = {
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", bad},
      {R"("\udc00x")", bad + "x"},
      {R"("\ud800\u0041")", bad + "A"},
      {R"("\ud800\ud800\udc00")", bad + "\xf0\x90\x80\x80"},
      {"\"a\xff" "b\"", "a" + bad + "b"},
      {"\"\xed\xa0\x80\"", bad + bad + bad},  // an encoded surrogate
      {"\"\xc3\"", bad},
      {"\"\xe2\x80\xa8 \x7f\"", "\xe2\x80\xa8 \x7f"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    Document doc = mustParse(c.literal);
    EXPECT_EQ(doc.Root().String(), c.decoded) << c.literal;
    EXPECT_EQ(doc.Root().Raw(), c.literal);
  }
}

TEST(Parse, RepeatedMembersKeepTheLastValue) {
  // Get returns the last value of "a", yet Size is 3: repeated members stay in the member list and
  // only lookup prefers the later one.
  Document doc = mustParse(R"({"a":1,"b":0,"a":2})");
  EXPECT_EQ(doc.Root().Get("a")->Number(), "2");
  EXPECT_EQ(doc.Root().Size(), 3u);
}

TEST(Parse, FieldLookupMatchesExactlyOrElseIgnoringCase) {
  Document doc = mustParse(R"({"Name":"first","version":"1.0.0","NAME":"second","\u212a":"kelvin"})");
  const Value& root = doc.Root();
  // Get matches names exactly only. Find falls back to case folding, and of the two members that
  // fold equal to "name" it returns the later one, "second". The Kelvin sign folds to "k" under
  // Unicode case folding, so Find("k") reaches it.
  EXPECT_EQ(root.Get("name"), nullptr);
  EXPECT_EQ(root.Find("name")->String(), "second");
  EXPECT_EQ(root.Find("VERSION")->String(), "1.0.0");
  EXPECT_EQ(root.Find("k")->String(), "kelvin");
  EXPECT_EQ(root.Find("nam"), nullptr);

  constexpr std::string_view fields[] = {"Name", "name", "version"};
  EXPECT_EQ(MatchField(fields, "name"), 1);   // the exact match first
  EXPECT_EQ(MatchField(fields, "NAME"), 0);   // else the first that folds equal
  EXPECT_EQ(MatchField(fields, "Version"), 2);
  EXPECT_EQ(MatchField(fields, "versions"), -1);
}

TEST(Parse, LimitsNesting) {
  // Exactly kMaxDepth nested arrays parse, and one level more is rejected. The writer paths are
  // then checked to handle the deepest accepted document too.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(std::string_view(ok)).ok());
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Result<Document> doc = Parse(std::string_view(deep));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "exceeded max depth");
  // The deepest accepted document can be written out again.
  Result<std::string> again = Compact(ok, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, ok);
  Writer sorted;
  sorted.WriteSorted(Parse(std::string_view(ok))->Root());
  EXPECT_EQ(sorted.Output(), ok);
  // Far deeper input fails the same way instead of exhausting the stack.
  std::string hostile(1 << 20, '{');
  EXPECT_FALSE(Parse(std::string_view(hostile)).ok());
}

TEST(ParseStrict, TellsASecondValueFromTrailingGarbage) {
  struct Case {
    std::string input;
    std::string message;  // empty: accepted
  };
  // Trailing whitespace is accepted. A complete second value gives "multiple JSON values", which
  // Is matches to ErrMultipleValues. An invalid or incomplete second value instead reports its own
  // syntax error, as "{} x" and "{} {" show.
  const std::vector<Case> cases = {
      {"{}\n\n  ", ""},
      {R"({"a":[1]})", ""},
      {"{} {}", "multiple JSON values"},
      {"{}{\"a\":1}", "multiple JSON values"},
      {"1 2", "multiple JSON values"},
      {"{} x", "invalid character 'x' looking for beginning of value"},
      {"{} {", "unexpected end of JSON input"},
      {"{} ]", "invalid character ']' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<Document> doc = ParseStrict(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(doc.ok()) << c.input << ": " << doc.error().Message();
      continue;
    }
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().Message(), c.message) << c.input;
    EXPECT_EQ(Is(doc.error(), ErrMultipleValues()), c.message == "multiple JSON values") << c.input;
  }
}

// A strict record reader in the style the decoding helpers are made for.
struct Settings {
  std::string os;
  bool dev = false;
  int64_t count = 0;
  std::vector<std::string> cpu;
  std::map<std::string, std::string> env;
};

// Null leaves the record untouched, and any other non-object is a type error. MatchField is
// case-insensitive, so "OS" also fills os. Any other member name is rejected at once.
Status readSettings(const Value& v, Settings& out, const Path& path) {
  if (v.IsNull()) return Ok();
  ZELK_TRY(ExpectObject(v, path));
  static constexpr std::string_view kFields[] = {"os", "dev", "count", "cpu", "env"};
  for (const Member& m : v.Members()) {
    Path at = path.Field(m.name);
    switch (MatchField(kFields, m.name)) {
      case 0: ZELK_TRY(DecodeString(m.value, out.os, at)); break;
      case 1: ZELK_TRY(DecodeBool(m.value, out.dev, at)); break;
      case 2: ZELK_TRY(DecodeInt(m.value, out.count, at)); break;
      case 3: ZELK_TRY(DecodeStringArray(m.value, out.cpu, at)); break;
      case 4: ZELK_TRY(DecodeStringMap(m.value, out.env, at)); break;
      default: return UnknownFieldError(m.name);
    }
  }
  return Ok();
}

TEST(Decode, ReadsRecordsStrictly) {
  Document doc = mustParse(
      R"({"settings":{"OS":"linux","os":"darwin","dev":null,"count":-7,"cpu":["x64"],"env":{"a":"1","a":"2"}}})");
  Settings s;
  Path root;
  Status st = readSettings(*doc.Root().Find("settings"), s, root.Field("settings"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(s.os, "darwin");
  EXPECT_FALSE(s.dev);
  EXPECT_EQ(s.count, -7);
  EXPECT_EQ(s.cpu, std::vector<std::string>{"x64"});
  EXPECT_EQ(s.env["a"], "2");

  struct Case {
    std::string input;
    std::string message;
  };
  // 1e2 is rejected although its value is a whole number, because the text has an exponent.
  // 99999999999999999999 is above the int64 maximum of 9223372036854775807. Nested failures report
  // the full path, such as settings.env.a or settings.cpu[1].
  const std::vector<Case> cases = {
      {R"({"settings":{"oss":"x"}})", R"(json: unknown field "oss")"},
      {R"({"settings":{"os":true}})", "json: cannot unmarshal bool into field settings.os of type string"},
      {R"({"settings":{"dev":"yes"}})", "json: cannot unmarshal string into field settings.dev of type bool"},
      {R"({"settings":{"count":1.5}})", "json: cannot unmarshal number 1.5 into field settings.count of type int64"},
      {R"({"settings":{"count":1e2}})", "json: cannot unmarshal number 1e2 into field settings.count of type int64"},
      {R"({"settings":{"count":99999999999999999999}})",
       "json: cannot unmarshal number 99999999999999999999 into field settings.count of type int64"},
      {R"({"settings":{"cpu":["x64",3]}})", "json: cannot unmarshal number into field settings.cpu[1] of type string"},
      {R"({"settings":{"env":{"a":[]}}})", "json: cannot unmarshal array into field settings.env.a of type string"},
      {R"({"settings":[]})", "json: cannot unmarshal array into field settings of type object"},
  };
  for (const Case& c : cases) {
    Document bad = mustParse(c.input);
    // Each case decodes into a fresh record so that values from earlier cases cannot mask a
    // failure.
    Settings ignored;
    Status result = readSettings(*bad.Root().Get("settings"), ignored, root.Field("settings"));
    ASSERT_FALSE(result.ok()) << c.input;
    EXPECT_EQ(result.error().Message(), c.message) << c.input;
  }
  // At the root the path renders empty, so the message says "into value of type" and names no
  // field.
  Status top = ExpectObject(mustParse("[]").Root(), root);
  EXPECT_EQ(top.error().Message(), "json: cannot unmarshal array into value of type object");
}

TEST(Write, QuotesStrings) {
  struct Case {
    std::string input;
    bool html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", false, R"("plain")"},
      {"\" \\ / \n \r \t \b \f", false, R"("\" \\ / \n \r \t \b \f")"},
      {std::string("\x01\x1f\x7f\0", 4), false, "\"\\u0001\\u001f\x7f\\u0000\""},
      {"<a href=\"x\">&</a>", false, R"("<a href=\"x\">&</a>")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", false, R"("line\u2028para\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", false, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xff" "b\xed\xa0\x80", false, R"("a\ufffdb\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteString(c.input, c.html), c.want) << c.input;
}

TEST(Write, LaysOutDocumentsByteExactly) {
  struct Case {
    std::string input;
    WriteOptions options;
    bool sorted;
    std::string want;
  };
  const WriteOptions compact{};
  const WriteOptions indented{.indent = true};
  const WriteOptions indentedHTML{.indent = true, .escape_html = true};
  const std::string doc = R"({"b":[1,{}],"a":{"y":[],"x":"<&>"},"a2":null,"b":[1.50e2,{"k":true}]})";
  const std::vector<Case> cases = {
      {doc, indented, true,
       "{\n"
       "  \"a\": {\n"
       "    \"x\": \"<&>\",\n"
       "    \"y\": []\n"
       "  },\n"
       "  \"a2\": null,\n"
       "  \"b\": [\n"
       "    1.50e2,\n"
       "    {\n"
       "      \"k\": true\n"
       "    }\n"
       "  ]\n"
       "}"},
      {doc, WriteOptions{.escape_html = true}, true,
       R"({"a":{"x":"\u003c\u0026\u003e","y":[]},"a2":null,"b":[1.50e2,{"k":true}]})"},
      // As written: members keep their order, repeats and texts.
      {doc, compact, false, R"({"b":[1,{}],"a":{"y":[],"x":"<&>"},"a2":null,"b":[1.50e2,{"k":true}]})"},
      {R"( { "z" : "\u0041\/" , "a" : -0 } )", compact, false, R"({"z":"\u0041\/","a":-0})"},
      {R"({"z":"\u0041\/","a":-0})", compact, true, R"({"a":-0,"z":"A/"})"},
      {"[\"\xe2\x80\xa8<\"]", compact, false, "[\"\xe2\x80\xa8<\"]"},
      {"[\"\xe2\x80\xa8<\"]", WriteOptions{.escape_html = true}, false, R"(["\u2028\u003c"])"},
      {"[\"\xe2\x80\xa8<\"]", compact, true, R"(["\u2028<"])"},
      {"{}", indented, false, "{}"},
      {"[]", indented, true, "[]"},
      {"[[],{},[[]]]", indented, false, "[\n  [],\n  {},\n  [\n    []\n  ]\n]"},
      {R"({"":""})", indentedHTML, true, "{\n  \"\": \"\"\n}"},
  };
  for (const Case& c : cases) {
    Document d = mustParse(c.input);
    Writer w(c.options);
    if (c.sorted) {
      w.WriteSorted(d.Root());
    } else {
      w.Write(d.Root());
    }
    EXPECT_EQ(w.Output(), c.want) << c.input;
  }
}

TEST(Write, StreamsRecordsWithRawValuesReindented) {
  Writer w(WriteOptions{.indent = true, .escape_html = true});
  w.BeginObject();
  w.Key("name");
  w.String("a&b");
  w.Key("manifest");
  ASSERT_TRUE(w.Raw("{\n\"a\":   [1,\n2],\"b\":{}, \"c\":\"<\"}").ok());
  w.Key("files");
  w.BeginArray();
  w.Int(-3);
  w.Uint(18446744073709551615u);
  w.Number("1.50e2");
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  Status bad = w.Raw("{oops}");
  EXPECT_EQ(bad.error().Message(), "invalid character 'o' looking for beginning of object key string");
  w.Key("last");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Output(),
            "{\n"
            "  \"name\": \"a\\u0026b\",\n"
            "  \"manifest\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"b\": {},\n"
            "    \"c\": \"\\u003c\"\n"
            "  },\n"
            "  \"files\": [\n"
            "    -3,\n"
            "    18446744073709551615,\n"
            "    1.50e2,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"last\": {}\n"
            "}");
}

TEST(Write, CompactsAndIndentsText) {
  Result<std::string> compact = Compact(" { \"a\" : [ 1 , \"<\" ] } ", true);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"a":[1,"\u003c"]})");
  Result<std::string> indented = Indent(R"({"a":[1,"<"],"b":{}})");
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented, "{\n  \"a\": [\n    1,\n    \"<\"\n  ],\n  \"b\": {}\n}");
  EXPECT_FALSE(Compact("[1,]", false).ok());
}

}  // namespace
}  // namespace zelk::json
