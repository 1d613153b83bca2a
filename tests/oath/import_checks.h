// What every importer's refusal table checks: nothing imported, a refusal
// that says why and where, and no secret in any refusal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oath/imported_token.h"

namespace quorvin::oath::test {

struct Refusal {
  const char* what;
  std::string text;
  std::string says;  // a part of the refusal
};

// |secrets| are texts that must appear in no refusal (the secrets, PINs and
// codes of the table's files).
inline void expectRefused(const Refusal& c, const ImportResult& result, const std::vector<std::string>& secrets) {
  EXPECT_FALSE(result.ok()) << c.what;
  EXPECT_TRUE(result.tokens.empty()) << c.what;
  bool said = false;
  for (const std::string& refusal : result.refusals) {
    said = said || refusal.find(c.says) != std::string::npos;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << c.what << ": " << refusal;
    for (const std::string& secret : secrets)
      EXPECT_EQ(refusal.find(secret), std::string::npos) << c.what << ": " << refusal;
  }
  EXPECT_TRUE(said) << c.what << ": no refusal says \"" << c.says << "\"; the first is \""
                    << (result.refusals.empty() ? "" : result.refusals[0]) << "\"";
}

inline std::string secretHex(const ImportedToken& token) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < token.secretSize; ++i) {
    hex.push_back(digits[token.secret[i] >> 4]);
    hex.push_back(digits[token.secret[i] & 15]);
  }
  return hex;
}

}  // namespace quorvin::oath::test
