// The shared passcode vectors (tests/data/passcode_vectors.tsv): the soft
// token's tests read the same file, so the library and the soft token are
// held to the same passcodes.
#include <cstdlib>

#include "src/passcode/passcode_generator.h"
#include "test_support.h"

namespace quorvin::test {
namespace {

TEST(SharedPasscodeVectors, TheLibraryShowsEachPasscode) {
  const auto rows = readVectorFile("passcode_vectors.tsv");
  ASSERT_GE(rows.size(), 20u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0] + " " + row[1]);
    ASSERT_EQ(row[0].size(), 64u);
    ASSERT_EQ(row[2].size(), 8u);
    const long long time = std::stoll(row[1]);
    char passcode[kPasscodeTextSize];
    ASSERT_TRUE(generatePasscode(passcode, row[0].c_str(), static_cast<int32_t>(time / 60), 0));
    EXPECT_EQ(passcode, row[2]);
    // The same minute, whatever the second within it.
    ASSERT_TRUE(generatePasscode(passcode, row[0].c_str(),
                                 static_cast<int32_t>((time - time % 60 + 59) / 60), 0));
    EXPECT_EQ(passcode, row[2]);
  }
}

}  // namespace
}  // namespace quorvin::test
