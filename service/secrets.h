// The secrets a running service holds: the record key ring (the current key,
// and the previous one while a rotation runs) and the digest of the client
// secret. Both can be replaced while requests run (SIGHUP; the ring also when
// its files change on disk); readers take a reference for as long as they use
// one, so a reload never pulls a key out from under a batch.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/primitives/sha256.h"
#include "src/record/record_cipher.h"
#include "settings/key_source.h"
#include "store/key_ring.h"

namespace quorvin::service {

// A loaded key ring, wiped when the last reader lets it go.
//
// |heldBack|: the ring's current key has not opened a row yet while its
// previous key opens them (store::currentKeyUnproven), or the ring has not
// been checked against the store yet. Then ring() gives the two keys the
// other way round: rows are opened under either and sealed under the
// previous key, which the rows prove, so that a key file mixed up seals
// nothing under a key the deployment does not have. A check that finds the
// current key opening a row clears it (checkHeldKeys).
struct KeyHolder {
  settings::LoadedKeys keys;
  mutable std::atomic<bool> heldBack{false};
  // The check of a held-back ring (checkHeldKeys): one worker at a time,
  // and whether the hold was said in the log.
  mutable std::mutex checking;
  mutable bool holdSaid = false;
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  store::KeyRing ring() const {
    if (heldBack && keys.hasPrevious) return {&keys.previous, &keys.current};
    return keys.ring();
  }
};

// What a key file was when the ring was last loaded from it: a file replaced,
// rewritten, re-moded, created or removed since reads differently.
struct FileSeen {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileSeen& other) const;
};

struct KeyFilesSeen {
  FileSeen current;
  FileSeen previous;
  bool operator==(const KeyFilesSeen& other) const = default;
};

// The client secret as the service keeps it: only its SHA-256 digest, so the
// secret itself is wiped right after loading and a comparison takes the same
// time whatever the length of what a client sent.
struct ClientSecret {
  uint8_t digest[kSha256DigestSize];
};

// A client secret shorter than this is refused: it guards every TCP listener.
inline constexpr std::size_t kMinClientSecretLength = 16;
// A client secret file holds one line; a larger file is refused.
inline constexpr std::size_t kMaxClientSecretFile = 1024;

struct SharedSecrets {
  std::mutex mutex;
  std::shared_ptr<const KeyHolder> key;
  std::shared_ptr<const ClientSecret> clientSecret;  // null: no TCP listener needs one

  // Where the ring comes from (--key-file, --previous-key-file; empty for the
  // settings), and what its files were at the last load tried. Set before
  // any thread starts.
  std::string keyFile;
  std::string previousKeyFile;
  KeyFilesSeen seen;        // under |mutex|
  std::mutex reloadMutex;   // one reload of the ring at a time
};

std::shared_ptr<const KeyHolder> currentKey(SharedSecrets& secrets);
std::shared_ptr<const ClientSecret> currentClientSecret(SharedSecrets& secrets);

// loadKeyRing loads the key ring as the tool does (see settings/key_source.h)
// into |secrets.key|, noting what its files are; a failure keeps the ring
// there was. A ring with a previous key comes held back until the store's
// worker has checked it (checkHeldKeys). |error| names files and reasons,
// never key material.
bool loadKeyRing(SharedSecrets& secrets, std::string& error);

// keyRingText names the ring's files, for a log line: "current key FILE,
// previous key FILE" (or "none").
std::string keyRingText(SharedSecrets& secrets);

// How reloadKeysIfChanged went.
enum class KeyReload { kUnchanged, kReloaded, kKept };

// reloadKeysIfChanged reloads the ring when its files differ from what they
// were at the last load tried: after a rotation's files are put in place, the
// service follows without waiting for SIGHUP, so a rekey that runs before the
// reload still finds every record opening. Costs two lstat calls when
// nothing changed; loads once per change of the files, however many records
// fail to open meanwhile. Says what it did in one log line: the files, the
// outcome and why a load failed, never key material.
//
// With |store| (the worker's, open), it then checks a held-back ring against
// the rows the batch about to run reads, the ids |tokens| gives
// (checkHeldKeys).
KeyReload reloadKeysIfChanged(SharedSecrets& secrets, store::Store* store = nullptr,
                              const std::function<std::vector<std::string>()>& tokens = {});

// checkHeldKeys checks the ring in use, when it is held back, against the
// rows that |tokens| (the batch's names, of tokens or users) reach in
// |store| (store::checkRowKeys) before a batch reads
// them: the hold is lifted once the current key opens one of them, so that
// the batch seals under it; while it stays, one log line says why (files
// and counts, never key material), and another when it is lifted.
void checkHeldKeys(SharedSecrets& secrets, store::Store& store, const std::vector<std::string>& tokens);

// loadClientSecret reads the client secret from |path|, a private file as
// the record key's is: one line, at least kMinClientSecretLength characters,
// a trailing newline ignored. |error| never holds any of it.
bool loadClientSecret(const std::string& path, std::shared_ptr<const ClientSecret>& out,
                      std::string& error);

// bearerMatches checks an Authorization header's value against |secret|:
// "Bearer " then the secret, compared in constant time.
bool bearerMatches(const ClientSecret& secret, std::string_view authorization);

}  // namespace quorvin::service
