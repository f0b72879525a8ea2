/*
 * Tests the text-level package.json edits by comparing whole output strings byte for byte, so
 * indentation, line endings, key order and the final newline are all checked, not just the JSON
 * meaning. Table-driven cases carry a label that is printed with any failure. One test adds a
 * devDependencies table and then removes it with EmptyTable::Remove, expecting the original text
 * back exactly. Another checks that a leading byte order mark survives both an add and a remove.
 */
#include "manifest/edit.h"

#include <gtest/gtest.h>

namespace zelk::manifest {
namespace {

// One SetDependency case: what labels it in failure output, field names the table, and after is
// the exact text expected.
struct setCase {
  const char* what;
  std::string before;
  std::string field;
  std::string name;
  std::string value;
  std::string after;
};

TEST(SetDependency, ChangesOnlyTheMember) {
  // Worked example for "one line, one member": the table's only member has no white space after
  // its "{", so between falls back to " " because its colon ": " holds a space. The new member is
  // appended as ", \"c\": \"2\"".
  const setCase cases[] = {
      {"sorted table, inserted in order", "{\n  \"dependencies\": {\n    \"a\": \"^1.0.0\",\n    \"c\": \"^1.0.0\"\n  }\n}\n",
       "dependencies", "b", "^2.0.0",
       "{\n  \"dependencies\": {\n    \"a\": \"^1.0.0\",\n    \"b\": \"^2.0.0\",\n    \"c\": \"^1.0.0\"\n  }\n}\n"},
      {"sorted table, first", "{\n  \"dependencies\": {\n    \"b\": \"1\"\n  }\n}\n", "dependencies", "a", "2",
       "{\n  \"dependencies\": {\n    \"a\": \"2\",\n    \"b\": \"1\"\n  }\n}\n"},
      {"sorted table, last member", "{\n  \"dependencies\": {\n    \"a\": \"1\"\n  }\n}\n", "dependencies", "b", "2",
       "{\n  \"dependencies\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}\n"},
      {"unsorted table, appended", "{\n  \"dependencies\": {\n    \"c\": \"1\",\n    \"a\": \"1\"\n  }\n}\n",
       "dependencies", "b", "2", "{\n  \"dependencies\": {\n    \"c\": \"1\",\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}\n"},
      {"existing member keeps its place", "{\"dependencies\": {\"z\": \"1\", \"a\": \"1\"}}", "dependencies", "z", "^3.0.0",
       "{\"dependencies\": {\"z\": \"^3.0.0\", \"a\": \"1\"}}"},
      {"tabs", "{\n\t\"name\": \"x\",\n\t\"dependencies\": {\n\t\t\"a\": \"1\"\n\t}\n}\n", "dependencies", "b", "2",
       "{\n\t\"name\": \"x\",\n\t\"dependencies\": {\n\t\t\"a\": \"1\",\n\t\t\"b\": \"2\"\n\t}\n}\n"},
      {"four spaces, missing table appended after the last member",
       "{\n    \"name\": \"x\",\n    \"scripts\": {\n        \"t\": \"x\"\n    }\n}", "devDependencies", "b", "2",
       "{\n    \"name\": \"x\",\n    \"scripts\": {\n        \"t\": \"x\"\n    },\n    \"devDependencies\": {\n        \"b\": "
       "\"2\"\n    }\n}"},
      {"CRLF", "{\r\n  \"name\": \"x\"\r\n}\r\n", "dependencies", "b", "2",
       "{\r\n  \"name\": \"x\",\r\n  \"dependencies\": {\r\n    \"b\": \"2\"\r\n  }\r\n}\r\n"},
      {"empty table", "{\n  \"dependencies\": {},\n  \"name\": \"x\"\n}\n", "dependencies", "b", "2",
       "{\n  \"dependencies\": {\n    \"b\": \"2\"\n  },\n  \"name\": \"x\"\n}\n"},
      {"empty document", "{}", "dependencies", "b", "2", "{\n  \"dependencies\": {\n    \"b\": \"2\"\n  }\n}"},
      {"one line", "{\"name\":\"x\"}\n", "dependencies", "@s/b", "2", "{\"name\":\"x\",\"dependencies\":{\"@s/b\":\"2\"}}\n"},
      {"one line, first member after the brace", "{\"dependencies\": {\"b\": \"1\", \"c\": \"1\"}}", "dependencies", "a", "2",
       "{\"dependencies\": {\"a\": \"2\", \"b\": \"1\", \"c\": \"1\"}}"},
      {"one line, one member", "{\"dependencies\": {\"b\": \"1\"}}", "dependencies", "c", "2",
       "{\"dependencies\": {\"b\": \"1\", \"c\": \"2\"}}"},
      {"value escaped", "{\"dependencies\":{}}", "dependencies", "b", "npm:c@\"1\"",
       "{\"dependencies\":{\"b\":\"npm:c@\\\"1\\\"\"}}"},
  };
  // ASSERT_TRUE ends the whole test at the first failing case, so a broken earlier case hides
  // later ones; EXPECT_EQ keeps going.
  for (const setCase& c : cases) {
    auto got = SetDependency(c.before, c.field, c.name, c.value);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.after) << c.what;
  }
}

// The unparsable "{" is only checked for failure, because its message comes from the JSON parser
// wrapped by Errorf.
TEST(SetDependency, RefusesWhatIsNoTable) {
  EXPECT_EQ(SetDependency("{\"dependencies\": []}", "dependencies", "a", "1").error().Message(),
            "dependencies is not an object");
  EXPECT_EQ(SetDependency("[]", "dependencies", "a", "1").error().Message(), "package.json is not a JSON object");
  EXPECT_FALSE(SetDependency("{", "dependencies", "a", "1").ok());
}

// All cases use the default EmptyTable::Keep, which is why "only" leaves an empty {} behind. In
// "repeated", the first pass matches the last "a" (index 2) and cuts from the end of b's value.
// The text is then parsed again, and the first "a" is cut up to the start of "b".
TEST(RemoveDependency, TakesTheMemberAndItsSeparator) {
  const struct {
    const char* what;
    std::string before;
    std::string name;
    std::string after;
  } cases[] = {
      {"first", "{\n  \"dependencies\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}\n", "a",
       "{\n  \"dependencies\": {\n    \"b\": \"2\"\n  }\n}\n"},
      {"middle", "{\"dependencies\": {\"a\": \"1\", \"b\": \"2\", \"c\": \"3\"}}", "b",
       "{\"dependencies\": {\"a\": \"1\", \"c\": \"3\"}}"},
      {"last", "{\r\n\t\"dependencies\": {\r\n\t\t\"a\": \"1\",\r\n\t\t\"b\": \"2\"\r\n\t}\r\n}", "b",
       "{\r\n\t\"dependencies\": {\r\n\t\t\"a\": \"1\"\r\n\t}\r\n}"},
      {"only", "{\n  \"dependencies\": {\n    \"a\": \"1\"\n  },\n  \"x\": 1\n}\n", "a",
       "{\n  \"dependencies\": {},\n  \"x\": 1\n}\n"},
      {"repeated", "{\"dependencies\": {\"a\": \"1\", \"b\": \"2\", \"a\": \"3\"}}", "a", "{\"dependencies\": {\"b\": \"2\"}}"},
      {"absent", "{\"dependencies\": {\"a\": \"1\"}}", "b", "{\"dependencies\": {\"a\": \"1\"}}"},
      {"no table", "{\"name\": \"x\"}", "b", "{\"name\": \"x\"}"},
  };
  for (const auto& c : cases) {
    auto got = RemoveDependency(c.before, "dependencies", c.name);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.after) << c.what;
  }
}

// A table that loses its last member can go too: what SetDependency
// added, RemoveDependency takes away to the byte.
TEST(RemoveDependency, AnEmptiedTableGoesWhenAsked) {
  // The inputs cover four-space indentation with no final newline, tabs with CRLF, one line with
  // another table already present, and an empty object. For "{}\n", removing the only field cuts
  // everything between the braces, which restores "{}" and keeps the newline.
  const std::string documents[] = {
      "{\n    \"name\": \"p\",\n    \"version\": \"1.0.0\"\n}",
      "{\r\n\t\"name\": \"p\"\r\n}\r\n",
      "{\"name\":\"p\",\"dependencies\":{\"b\":\"1\"}}",
      "{}\n",
  };
  for (const std::string& before : documents) {
    auto added = SetDependency(before, "devDependencies", "a", "^1.0.0");
    ASSERT_TRUE(added.ok()) << added.error().Message();
    auto removed = RemoveDependency(*added, "devDependencies", "a", EmptyTable::Remove);
    ASSERT_TRUE(removed.ok()) << removed.error().Message();
    // On failure this prints the intermediate text, so it shows which step added or lost bytes.
    EXPECT_EQ(*removed, before) << *added;
  }
  // The first of several fields, and a table that keeps other members.
  auto first = RemoveDependency("{\"dependencies\": {\"a\": \"1\"}, \"x\": 1}", "dependencies", "a", EmptyTable::Remove);
  ASSERT_TRUE(first.ok());
  // dependencies is the first of two fields, so the cut runs from its name to the start of "x" and
  // takes the ", " with it.
  EXPECT_EQ(*first, "{\"x\": 1}");
  auto kept = RemoveDependency("{\"dependencies\": {\"a\": \"1\", \"b\": \"2\"}}", "dependencies", "a", EmptyTable::Remove);
  ASSERT_TRUE(kept.ok());
  // Remove only applies when the table would be left empty; here one member remains, so the table
  // stays.
  EXPECT_EQ(*kept, "{\"dependencies\": {\"b\": \"2\"}}");
}

// A manifest that begins with a byte order mark keeps it, the edit made
// after it.
TEST(EditWithByteOrderMark, KeepsTheMark) {
  const std::string bom = "\xEF\xBB\xBF";
  auto added = SetDependency(bom + "{\"name\": \"p\"}\n", "dependencies", "a", "^1.0.0");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(added->starts_with(bom + "{")) << *added;
  // The colon ": " is copied from the document's first member, "name": "p", and the new table is
  // written on one line because that member has no line break before it.
  EXPECT_NE(added->find("\"a\": \"^1.0.0\""), std::string::npos) << *added;
  auto removed = RemoveDependency(*added, "dependencies", "a");
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(removed->starts_with(bom + "{")) << *removed;
  EXPECT_EQ(removed->find("\"a\""), std::string::npos) << *removed;
}

}  // namespace
}  // namespace zelk::manifest
