#include "registry/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zelk::registry {
namespace {

TEST(RegistryErrors, Messages) {
  struct {
    Error err;
    std::string want;
  } cases[] = {
      {MakeError<TransportError>("GET", "https://r.test/pkg", NewError("connection refused")),
       "registry GET https://r.test/pkg: connection refused"},
      {MakeError<RegistryError>(404, "", "", "https://r.test/pkg"),
       "registry request https://r.test/pkg failed with HTTP 404: registry rejected the request"},
      {MakeError<RegistryError>(404, "E404", "", "https://r.test/pkg"),
       "registry request https://r.test/pkg failed with HTTP 404: E404: registry rejected the request"},
      {MakeError<RegistryError>(403, "EFORBIDDEN", "no access", "https://r.test/pkg"),
       "registry request https://r.test/pkg failed with HTTP 403: EFORBIDDEN: no access"},
      {MakeError<OTPRequiredError>(), "registry requires a one-time password"},
      {MakeError<AuthenticationCompletedError>(),
       "registry web authentication completed; mutation requires an explicit retry"},
      {MakeError<AuthDeniedError>(""), "registry web authentication was denied"},
      {MakeError<AuthDeniedError>("user said no"), "registry web authentication was denied: user said no"},
      {MakeError<IntegrityError>("sha512"), "downloaded package failed sha512 integrity verification"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(RegistryErrors, FoundThroughWrapping) {
  Error inner = MakeError<RegistryError>(404, "", "", "https://r.test/x");
  Error outer = Errorf("resolve x: %w", inner);
  const RegistryError* found = As<RegistryError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 404);
  Error cause = NewError("reset");
  Error transport = MakeError<TransportError>("GET", "u", cause);
  EXPECT_TRUE(Is(transport, cause));
}

// Only the registry's own 404 says that a package does not exist; a
// failure that may pass (or one that merely mentions 404) does not.
TEST(RegistryErrors, NotFoundIsTheRegistrysAnswerOf404) {
  Error missing = MakeError<RegistryError>(404, "", "not found", "https://r.test/x");
  struct {
    const char* label;
    Error err;
    bool want;
  } cases[] = {
      {"404", missing, true},
      {"404 wrapped", Errorf("get registry metadata for x: %w", missing), true},
      {"403", MakeError<RegistryError>(403, "", "", "https://r.test/x"), false},
      {"503", MakeError<RegistryError>(503, "", "", "https://r.test/x"), false},
      {"transport", MakeError<TransportError>("GET", "https://r.test/x", NewError("HTTP 404")), false},
      {"plain text", NewError("registry request failed with HTTP 404"), false},
      {"none", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNotFound(c.err), c.want) << c.label;
}

}  // namespace
}  // namespace zelk::registry
