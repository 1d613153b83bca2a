// A verification never reaches the heap. This executable replaces the C
// allocator (operator new and the C++ runtime end up in it too) with one that
// counts while a verification runs; under a sanitizer, which owns the
// allocator, it counts through the sanitizer's allocation hook instead. Not
// for valgrind, which replaces the allocator in its own way.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "src/api/verification_frame.h"
#include "quorvin.h"
#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVIN_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVIN_SANITIZED_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void noteAllocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(QUORVIN_SANITIZED_ALLOCATOR)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void onMalloc(const volatile void*, std::size_t) { noteAllocation(); }
void onFree(const volatile void*) {}
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace
#else
// Visible, so that calls from the C and C++ runtimes reach them too.
#define QUORVIN_REPLACEMENT __attribute__((visibility("default")))
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

QUORVIN_REPLACEMENT void* malloc(std::size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
QUORVIN_REPLACEMENT void* calloc(std::size_t count, std::size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
QUORVIN_REPLACEMENT void* realloc(void* p, std::size_t size) {
  noteAllocation();
  return __libc_realloc(p, size);
}
QUORVIN_REPLACEMENT void* memalign(std::size_t alignment, std::size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
QUORVIN_REPLACEMENT void* aligned_alloc(std::size_t alignment, std::size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
QUORVIN_REPLACEMENT int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  noteAllocation();
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
QUORVIN_REPLACEMENT void free(void* p) { __libc_free(p); }
}
namespace {
const bool hooksInstalled = true;
}  // namespace
#endif

namespace quorvin {
namespace {

constexpr char kKeyHex[] = "3C6A0F1B92E4D8577A2C9B0E4F6813D5";

// Counts the allocations made while |body| runs.
template <typename Body>
long allocationsDuring(Body body) {
  allocations.store(0);
  counting.store(true);
  body();
  counting.store(false);
  return allocations.load();
}

class NoAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hooksInstalled);
    setenv("QUORVIN_RECORD_KEY", kKeyHex, 1);
    unsetenv("QUORVIN_RECORD_KEY_FILE");
    ASSERT_EQ(Quorvin_SysInit(), 1);
    plaintext_ = test::patternedPlaintext(11);
    TokenRecord record = readTokenRecord(plaintext_.bytes);
    record.drift = 0;
    record.lastMatchTime = 0;
    text_ = test::sealFor(key_, 1700000000, plaintext_, record);
  }

  int64_t now() const { return static_cast<int64_t>(time(nullptr)); }

  RecordKey key_ = test::keyFromHex(kKeyHex);
  test::Plaintext plaintext_{};
  std::string text_;
  char out_[1000] = {};
};

// The counter itself sees what it has to see.
TEST_F(NoAllocation, CounterSeesMallocAndNew) {
  EXPECT_EQ(allocationsDuring([] {
              void* volatile p = malloc(24);
              free(p);
            }),
            1);
  // Called by name: a new-expression's allocation may be elided.
  EXPECT_EQ(allocationsDuring([] { ::operator delete(::operator new(40)); }), 1);
}

TEST_F(NoAllocation, ExportsAllocateNothing) {
  // Any minute of the next hour is within the login window of drift 0.
  const auto step = static_cast<int32_t>(now() / 60);
  const std::string right = test::passcodeAt(plaintext_, step + 5);
  const std::string rightHashed = test::hashedOf(right);
  const std::string wrong = right == "00000000" ? "00000001" : "00000000";
  std::string damaged = text_;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';

  struct Row {
    const char* name;
    bool resync;
    const std::string* text;
    const std::string* passcode;
    int capacity;
    int hashed;
    int expected;
  };
  const Row rows[] = {
      {"athn accepted", false, &text_, &right, 409, 0, QUORVIN_ATHN_ACCEPTED},
      {"athn accepted, hashed", false, &text_, &rightHashed, 1000, 1, QUORVIN_ATHN_ACCEPTED},
      {"athn rejected", false, &text_, &wrong, 409, 0, QUORVIN_ATHN_REJECTED},
      {"sync accepted", true, &text_, &right, 409, 0, QUORVIN_SYNC_ACCEPTED},
      {"sync rejected, hashed", true, &text_, &wrong, 409, 1, QUORVIN_SYNC_REJECTED},
      {"athn damaged", false, &damaged, &right, 409, 0, QUORVIN_ERR_RECORD_DAMAGED},
      {"sync small output", true, &text_, &right, 408, 0, QUORVIN_ERR_BAD_ARGUMENT},
  };
  for (const Row& row : rows) {
    int result = 0;
    const long count = allocationsDuring([&] {
      result = row.resync ? Quorvin_sync(row.text->c_str(), row.passcode->c_str(), out_, row.capacity, row.hashed, 0)
                          : Quorvin_athn(row.text->c_str(), row.passcode->c_str(), out_, row.capacity, row.hashed, 0);
    });
    EXPECT_EQ(result, row.expected) << row.name;
    EXPECT_EQ(count, 0) << row.name;
  }
}

TEST_F(NoAllocation, VerifyCallAllocatesNothingForAnyOutcome) {
  const int64_t clock = 4294967296 + 600;
  const auto step = static_cast<int32_t>(clock / 60);
  const std::string far = test::passcodeAt(plaintext_, step - 1440);
  for (const ExportKind kind : {ExportKind::kLogin, ExportKind::kResync}) {
    for (const int hashed : {0, 1}) {
      const std::string passcode = hashed ? test::hashedOf(far) : far;
      int result = 0;
      const long count = allocationsDuring([&] {
        result = verifyCall(kind, text_.c_str(), passcode.c_str(), out_, sizeof out_, hashed, 0, &key_,
                            fixedClock(&clock));
      });
      EXPECT_EQ(result, kind == ExportKind::kLogin ? QUORVIN_ATHN_REJECTED : QUORVIN_SYNC_ACCEPTED);
      EXPECT_EQ(count, 0);
    }
  }
  // No key loaded.
  EXPECT_EQ(allocationsDuring([&] {
              verifyCall(ExportKind::kLogin, text_.c_str(), far.c_str(), out_, sizeof out_, 0, 0, nullptr,
                         fixedClock(&clock));
            }),
            0);
}

}  // namespace
}  // namespace quorvin
