/*
 * These are table-driven tests of ParseGitSource. The first table lists accepted values with the
 * URL, ref and range each must yield, and checks that Raw echoes the input. The second lists
 * rejected values with the exact error message, including the redaction of user information.
 */
#include "specifier/git_source.h"

#include <gtest/gtest.h>

namespace zelk::specifier {
namespace {

TEST(ParseGitSource, URLsRefsAndRanges) {
  struct Case {
    const char* text;
    const char* url;
    const char* ref;
    // A null range means Range must be absent.
    const char* range;  // null: none
  };
  // The cases cover ssh with a port against the scp-like form, the dropping of the gist owner,
  // ".git" added or kept once, and a bare owner/repo read as GitHub.
  const Case cases[] = {
      {"git+https://host.test/o/r.git", "https://host.test/o/r.git", "", nullptr},
      {"git+https://host.test/o/r.git#v1.2.0", "https://host.test/o/r.git", "v1.2.0", nullptr},
      {"git+http://127.0.0.1:9/r#semver:^1.0.0", "http://127.0.0.1:9/r", "", "^1.0.0"},
      {"git+ssh://git@host.test/o/r.git#main", "ssh://git@host.test/o/r.git", "main", nullptr},
      {"git+ssh://git@host.test:2222/o/r.git", "ssh://git@host.test:2222/o/r.git", "", nullptr},
      {"git+ssh://git@host.test:o/r.git", "git@host.test:o/r.git", "", nullptr},
      {"git://127.0.0.1:9418/r.git", "git://127.0.0.1:9418/r.git", "", nullptr},
      {"git+file:///tmp/repo#0123456789abcdef0123456789abcdef01234567", "file:///tmp/repo",
       "0123456789abcdef0123456789abcdef01234567", nullptr},
      {"github:o/r", "https://github.com/o/r.git", "", nullptr},
      {"github:o/r.git#semver:~2.1", "https://github.com/o/r.git", "", "~2.1"},
      {"gitlab:o/r#dev", "https://gitlab.com/o/r.git", "dev", nullptr},
      {"bitbucket:o/r", "https://bitbucket.org/o/r.git", "", nullptr},
      {"gist:o/abc123", "https://gist.github.com/abc123.git", "", nullptr},
      {"expressjs/express#4.x", "https://github.com/expressjs/express.git", "4.x", nullptr},
      {"o.o/r_r-1", "https://github.com/o.o/r_r-1.git", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseGitSource(c.text);
    // ASSERT ends the case, so the checks below never read a failed result.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Raw, c.text);
    EXPECT_EQ(s->URL, c.url);
    EXPECT_EQ(s->Ref, c.ref);
    // Checks the presence of Range separately from its value, since an empty Ref alone does not
    // show whether a range was parsed.
    EXPECT_EQ(s->Range.has_value(), c.range != nullptr);
    if (c.range) {
      EXPECT_EQ(*s->Range, c.range);
    }
  }
}

TEST(ParseGitSource, Rejects) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message starts with the input as shown, with credentials masked, followed by the reason
  // from the check that failed first.
  const Case cases[] = {
      {"git+https://h/r#", "invalid git source \"git+https://h/r#\": nothing follows \"#\""},
      {"git+https://h/r#semver:", "invalid git source \"git+https://h/r#semver:\": semver: names no range"},
      {"git+https://h/r#--upload-pack=x", "invalid git source \"git+https://h/r#--upload-pack=x\": a ref may not begin with \"-\""},
      {"git+ssh://-oProxyCommand=x/r", "invalid git source \"git+ssh://-oProxyCommand=x/r\": the repository URL has no host or path"},
      {"git+https:///r", "invalid git source \"git+https:///r\": the repository URL has no host"},
      {"github:o", "invalid git source \"github:o\": expected owner/repository after github:"},
      {"github:o/r/x", "invalid git source \"github:o/r/x\": expected owner/repository after github:"},
      {"o/r#a b", "invalid git source \"o/r#a b\": it contains white space or control characters"},
      {"./o/r", "invalid git source \"./o/r\": not a git repository URL"},
      {"git+https://user:secret@h/r#", "invalid git source \"git+https://***@h/r#\": nothing follows \"#\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseGitSource(c.text);
    ASSERT_FALSE(s.ok());
    // Compares the whole message, so a change in wording or in the order of checks fails here.
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace zelk::specifier
