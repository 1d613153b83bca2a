#include "store/row_binding.h"

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/keyed_digest.h"

namespace quorvin::store {
namespace {

void appendField(std::string& message, const void* data, std::size_t size) {
  uint8_t length[4];
  putU32BE(length, static_cast<uint32_t>(size));
  message.append(reinterpret_cast<const char*>(length), sizeof length);
  message.append(static_cast<const char*>(data), size);
}

void appendNumber(std::string& message, int64_t value) {
  uint8_t bytes[8];
  putU64BE(bytes, static_cast<uint64_t>(value));
  appendField(message, bytes, sizeof bytes);
}

}  // namespace

std::string bindingOf(const RecordKey& key, const TokenRow& row) {
  std::string message;
  message.reserve(row.token.size() + row.recordText.size() + row.state.throttle.lastWrong.size() +
                  row.state.pin.hash.size() + 120);
  appendField(message, row.token.data(), row.token.size());
  appendField(message, row.recordText.data(), row.recordText.size());
  appendNumber(message, row.state.replayFloor);
  appendNumber(message, row.state.disabled ? 1 : 0);
  appendNumber(message, row.state.throttle.failures);
  appendNumber(message, row.state.throttle.lastFailure);
  appendField(message, row.state.throttle.lastWrong.data(), row.state.throttle.lastWrong.size());
  // Rows without an enrolment frame as they did before enrolments existed, so
  // their bindings stay valid across the upgrade; any enrolment time adds a
  // labelled part, so clearing a pending time changes the message.
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.expires != 0 || enrolment.confirmedAt != 0) {
    static constexpr char kLabel[] = "enrolment";
    appendField(message, kLabel, sizeof kLabel - 1);
    appendNumber(message, enrolment.expires);
    appendNumber(message, enrolment.confirmedAt);
  }
  // The same for a PIN: a row that never had one frames as before PINs
  // existed; a cleared PIN keeps its change time, so clearing it changes the
  // message too.
  const TokenPin& pin = row.state.pin;
  if (pin.set() || pin.changedAt != 0) {
    static constexpr char kLabel[] = "pin";
    appendField(message, kLabel, sizeof kLabel - 1);
    appendField(message, pin.hash.data(), pin.hash.size());
    appendNumber(message, pin.changedAt);
  }
  // And for a generation: rows from before generations frame as before; a
  // later life of the token adds its number, so no copy can claim another.
  if (row.state.generation != 0) {
    static constexpr char kLabel[] = "generation";
    appendField(message, kLabel, sizeof kLabel - 1);
    appendNumber(message, row.state.generation);
  }
  // And for what a way back after a clock fix keeps (clock_fix.h).
  const ClockFix& fix = row.state.clock;
  if (fix.jumpFloor != 0 || fix.jumpStep != 0 || fix.spentFrom != 0 || fix.spentTo != 0) {
    static constexpr char kLabel[] = "clock";
    appendField(message, kLabel, sizeof kLabel - 1);
    appendNumber(message, fix.jumpFloor);
    appendNumber(message, fix.jumpStep);
    appendNumber(message, fix.spentFrom);
    appendNumber(message, fix.spentTo);
  }
  // And for an owner: a token of no user frames as before users existed.
  if (!row.state.owner.empty()) {
    static constexpr char kLabel[] = "owner";
    appendField(message, kLabel, sizeof kLabel - 1);
    appendField(message, row.state.owner.data(), row.state.owner.size());
  }

  struct Working {
    uint8_t macKey[kSha256DigestSize];
    uint8_t mac[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  deriveStoreKey(key, "quorvin store row binding", nullptr, 0, w.macKey);
  hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), w.mac);
  char text[kBindingTextLength + 1];
  hexEncodeLower(text, sizeof text, w.mac, static_cast<int32_t>(sizeof w.mac));
  return std::string(text, kBindingTextLength);
}

bool isBound(const RecordKey& key, const TokenRow& row) {
  if (row.binding.size() != kBindingTextLength) return false;
  const std::string expected = bindingOf(key, row);
  return constantTimeEqual(expected.data(), row.binding.data(), kBindingTextLength);
}

}  // namespace quorvin::store
