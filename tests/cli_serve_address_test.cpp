// The serve command's address rules: what --listen takes, which hosts count as loopback (served
// without a token), and the token comparison.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve.h"

namespace tallyweave::tool {
namespace {

TEST(ServeAddressTest, ListenTakesHostAndPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> want;
  };
  // A missing port becomes 8080, while a colon with nothing after it is refused. Ports run from 0
  // to 65535, and the brackets around an IPv6 host are not part of the parsed host.
  const Case cases[] = {
      {"127.0.0.1:8080", {{"127.0.0.1", 8080}}},
      {"127.0.0.1:0", {{"127.0.0.1", 0}}},
      {"localhost", {{"localhost", 8080}}},
      {"[::1]:9000", {{"::1", 9000}}},
      {"[::]", {{"::", 8080}}},
      {"0.0.0.0:65535", {{"0.0.0.0", 65535}}},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:80x", std::nullopt},
      {"host:", std::nullopt},
      {":8080", std::nullopt},
      {"", std::nullopt},
      {"::1:8080", std::nullopt},  // IPv6 goes in brackets
      {"[::1]8080", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> got = ParseListenAddress(c.text);
    // Stops the test on a mismatch, so c.want holds a value wherever got does below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

TEST(ServeAddressTest, OnlyLoopbackIsServedWithoutAToken) {
  for (const char* host : {"127.0.0.1", "127.8.9.10", "localhost", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "128.0.0.1", "10.0.0.1", "localhost.example.com",
                           "example.com", "127.0.0.1.nip.io", "::ffff:127.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  ServeOptions options;
  options.host = "0.0.0.0";
  EXPECT_NE(CheckServeSafety(options), "");
  options.token = "t";
  EXPECT_EQ(CheckServeSafety(options), "");
}

TEST(ServeAddressTest, TokensMatchOnlyWhole) {
  EXPECT_TRUE(SameToken("s3cret", "s3cret"));
  for (const char* given : {"", "s3cre", "s3cret ", "S3cret", "t3cret"}) {
    EXPECT_FALSE(SameToken(given, "s3cret")) << given;
  }
  // The explicit length 7 keeps the trailing NUL in the view. Built from a plain C string, it
  // would end after six characters and equal the token.
  EXPECT_FALSE(SameToken(std::string_view("s3cret\0", 7), "s3cret"));
  EXPECT_FALSE(SameToken("", ""));  // no token configured is never a match
}

}  // namespace
}  // namespace tallyweave::tool
