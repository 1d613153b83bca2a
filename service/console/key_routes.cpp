// The record key's status for admins: which files the ring was loaded from,
// whether a previous key is held (a rotation running), whether the ring is
// held back, and how many rows open under each key, as `quorvin key status`
// counts them. Never a key, nor anything derived from one.
#include "service/console/console_call.h"
#include "service/console/device_routes.h"
#include "settings/key_source.h"
#include "store/key_ring.h"

namespace quorvin::service::console {

void keyStatus(Call& call) {
  call.target = "record key";
  const settings::LoadedKeys& keys = call.key.keys;
  const settings::KeyFiles files =
      settings::keyFilesOf(call.context.secrets->keyFile, call.context.secrets->previousKeyFile);
  store::KeyRingCounts counts;
  std::string error;
  if (!store::countRowKeys(call.store, keys.ring(), counts, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  Json neither = Json::array();
  for (const std::string& token : counts.neither) neither.push_back(token);
  const bool unproven = store::currentKeyUnproven(keys.ring(), counts);
  std::string advice;
  if (unproven)
    advice = "The current key opens no record while the previous key opens them: the service "
             "seals under the previous key. If the current key is the new one, quorvin rekey "
             "moves the records under it; if not, put the right key file back.";
  else if (keys.hasPrevious)
    advice = counts.previous == 0 ? "The previous key opens no record: it can be removed."
                                  : "The previous key still opens records: quorvin rekey moves them.";
  reply(call.answer, 200,
        {{"current", {{"file", textOrNull(files.current)}, {"records", counts.current}}},
         {"previous", keys.hasPrevious
                          ? Json{{"file", textOrNull(files.previous)}, {"records", counts.previous}}
                          : Json(nullptr)},
         {"held_back", call.key.heldBack.load()},
         {"neither", neither},
         {"advice", textOrNull(advice)}});
}

}  // namespace quorvin::service::console
