#include "platform/url.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(URL, ParsesComponents) {
  auto url = ParseURL("HTTP://u:p@Reg.Test:8080/npm/a%2Fb?q=1#frag");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(url->Scheme, "http");
  EXPECT_TRUE(url->HasUserInfo);
  EXPECT_EQ(url->UserInfo, "u:p");
  EXPECT_EQ(url->Hostname, "Reg.Test");
  EXPECT_EQ(url->Port, "8080");
  EXPECT_EQ(url->Host(), "Reg.Test:8080");
  EXPECT_EQ(url->RawPath, "/npm/a%2Fb");
  EXPECT_EQ(url->Path, "/npm/a/b");
  EXPECT_EQ(url->Query, "q=1");
  EXPECT_EQ(url->Fragment, "frag");
  EXPECT_EQ(url->String(), "http://u:p@Reg.Test:8080/npm/a%2Fb?q=1#frag");
  EXPECT_EQ(url->Sanitized(), "http://Reg.Test:8080/npm/a%2Fb");

  auto bare = ParseURL("https://reg.test");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->RawPath, "/");
  EXPECT_FALSE(bare->HasUserInfo);
  EXPECT_TRUE(ParseURL("http://@reg.test/")->HasUserInfo);
  EXPECT_EQ(ParseURL("ftp://reg.test/x")->Scheme, "ftp");
}

TEST(URL, RejectsTextThatIsNoAbsoluteURL) {
  for (std::string_view text : std::initializer_list<std::string_view>{"", "/relative", "reg.test/x", "http:/reg.test", "http:///x", "http://reg.test/a b",
                                "http://reg.test/%zz", "http://reg.test/a%2", std::string_view("http://a\0b/", 11)}) {
    EXPECT_FALSE(ParseURL(text).ok()) << text;
  }
}

TEST(URL, ResolvesReferences) {
  auto base = ParseURL("https://a.test/x/y?q#f");
  ASSERT_TRUE(base.ok());
  struct {
    std::string_view ref, want;
  } cases[] = {
      {"//b.test/z", "https://b.test/z"},
      {"/z?k=v", "https://a.test/z?k=v"},
      {"z", "https://a.test/x/z"},
      {"../../../q", "https://a.test/q"},
      {"?k", "https://a.test/x/y?k"},
      {"http://c.test:81/p", "http://c.test:81/p"},
      {"", "https://a.test/x/y?q"},
  };
  for (const auto& c : cases) {
    auto got = base->Resolve(c.ref);
    ASSERT_TRUE(got.ok()) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  EXPECT_TRUE(base->Resolve("https://u@c.test/")->HasUserInfo);
  EXPECT_FALSE(base->Resolve("/a%zz").ok());
}

TEST(URL, EscapesOnePathSegment) {
  EXPECT_EQ(EscapePathSegment("@scope/pkg"), "@scope%2Fpkg");
  EXPECT_EQ(EscapePathSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  EXPECT_EQ(EscapePathSegment("a b?#%\xc3\xa9"), "a%20b%3F%23%25%C3%A9");
  URL url = *ParseURL("https://r.test/npm/");
  url.AppendSegment("@scope/pkg");
  EXPECT_EQ(url.RawPath, "/npm/@scope%2Fpkg");
  EXPECT_EQ(url.Path, "/npm/@scope/pkg");
}

TEST(Redact, HidesUserInformation) {
  EXPECT_EQ(RedactUserInfo("https://user:secret@h.test/r.git"), "https://***@h.test/r.git");
  EXPECT_EQ(RedactUserInfo("https://token@h.test/r.git#x@y"), "https://***@h.test/r.git#x@y");
  EXPECT_EQ(RedactUserInfo("https://h.test/a@b"), "https://h.test/a@b");
  EXPECT_EQ(RedactUserInfo("git@h.test:o/r.git"), "git@h.test:o/r.git");
  // The scp-like form stays as written, its password replaced.
  EXPECT_EQ(RedactUserInfo("user:secret@h.test:o/r.git"), "***@h.test:o/r.git");
  EXPECT_EQ(RedactUserInfo("user:se@cret@h.test:o/r@x.git"), "***@h.test:o/r@x.git");
  EXPECT_EQ(RedactUserInfo("./a:b@c/d"), "./a:b@c/d");
  EXPECT_EQ(RedactUserInfoIn("fatal: could not read from user:secret@h.test:o/r.git", "user:secret@h.test:o/r.git"),
            "fatal: could not read from ***@h.test:o/r.git");
  EXPECT_EQ(RedactUserInfoIn("fatal: unable to access 'https://user:secret@h.test/': 403", "https://user:secret@h.test/r"),
            "fatal: unable to access 'https://***@h.test/': 403");
}

// What messages show of a URL keeps no secret, parsed or not.
TEST(ShownURL, DropsUserInformationQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:URLPASS@h.test/a.tgz", "http://h.test/a.tgz"},
      {"https://h.test/a.tgz?token=QSECRET#f", "https://h.test/a.tgz"},
      {"https://h.test:8080/a.tgz", "https://h.test:8080/a.tgz"},
      {"https://user:URLPASS@/a.tgz?token=QSECRET", "https://***@/a.tgz"},
      {"https://h test/x?token=QSECRET", "https://h test/x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ShownURL(text), want) << text;
}

}  // namespace
}  // namespace zelk::platform
