// The four exports are bound to the version node QUORVIN_1, so that a later
// library can keep them under that node (and add QUORVIN_2 beside it) without
// breaking programs built today. Looked up in the built shared library the way
// the dynamic loader resolves a program's versioned references.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "quorvin.h"

namespace {

class SymbolVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QUORVIN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

constexpr const char* kExports[] = {"Quorvin_SysInit", "Quorvin_SysClose", "Quorvin_athn",
                                    "Quorvin_sync"};

TEST_F(SymbolVersionsTest, EveryExportIsDefinedAtQuorvin1AsItsDefault) {
  for (const char* name : kExports) {
    void* versioned = dlvsym(handle_, name, "QUORVIN_1");
    EXPECT_NE(versioned, nullptr) << name << " has no definition at QUORVIN_1";
    // An unversioned lookup (a program linked before versioning, or dlsym)
    // reaches the same definition.
    EXPECT_EQ(dlsym(handle_, name), versioned) << name;
  }
}

TEST_F(SymbolVersionsTest, NoExportIsDefinedAtAnotherVersion) {
  for (const char* name : kExports) {
    for (const char* version : {"QUORVIN_0", "QUORVIN_2", "QUORVIN_1.0", "quorvin_1"}) {
      EXPECT_EQ(dlvsym(handle_, name, version), nullptr) << name << "@" << version;
    }
  }
}

TEST_F(SymbolVersionsTest, VersionedEntryPointsWork) {
  using SysInit = int (*)();
  using Verify = int (*)(const char*, const char*, char*, int, int, int);
  auto sysInit = reinterpret_cast<SysInit>(dlvsym(handle_, "Quorvin_SysInit", "QUORVIN_1"));
  auto athn = reinterpret_cast<Verify>(dlvsym(handle_, "Quorvin_athn", "QUORVIN_1"));
  ASSERT_NE(sysInit, nullptr);
  ASSERT_NE(athn, nullptr);
  EXPECT_EQ(sysInit(), 1);
  char out[QUORVIN_RECORD_TEXT_SIZE];
  EXPECT_EQ(athn("too short", "12345678", out, sizeof out, 0, 0), QUORVIN_ERR_BAD_ARGUMENT);
}

}  // namespace
