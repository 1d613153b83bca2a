// Helpers for handling secrets: a wipe the compiler cannot remove and a byte
// comparison whose running time does not depend on where the inputs differ.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

// secureWipe sets |size| bytes at |p| to zero, even where the compiler could
// prove that nothing reads them again.
void secureWipe(void* p, std::size_t size);

// constantTimeEqual returns true when the |size| bytes at |a| and |b| are equal,
// touching every byte whatever the contents.
bool constantTimeEqual(const void* a, const void* b, std::size_t size);

// Wipes |object| when the scope ends, on every return path.
template <typename T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T& object) : object_(object) {}
  ~ScopedWipe() { secureWipe(&object_, sizeof object_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  T& object_;
};

}  // namespace quorvin
