// One enrolment being made, wherever it is made (the enrol command, the
// console's replacement and bulk enrolment): a new seed sealed into a record
// under the record key, the activation code, and the link that carries the
// seed to the soft token encrypted under that code. The seed never leaves
// this file's functions; the activation code and the link live in the draft
// until it is wiped.
#pragma once

#include <cstdint>
#include <string>

#include "src/record/record_cipher.h"
#include "store/store.h"

namespace quorvin::enrol {

inline constexpr std::size_t kLongestLabel = 64;  // bytes

struct EnrolmentDraft {
  std::string token;
  std::string label;      // what the soft token shows; may be empty
  std::string owner;      // the user the token is enrolled for; empty: its own
  std::string shownCode;  // XXXX-XXXX-XXXX, wiped with the draft
  std::string link;
  std::string recordText;
  store::TokenState state{};

  EnrolmentDraft() = default;
  EnrolmentDraft(const EnrolmentDraft&) = delete;
  EnrolmentDraft& operator=(const EnrolmentDraft&) = delete;
  EnrolmentDraft(EnrolmentDraft&& other) noexcept = default;
  EnrolmentDraft& operator=(EnrolmentDraft&&) = delete;
  ~EnrolmentDraft();
};

// draftEnrolment draws a seed and an activation code for |draft| (its token,
// label and owner set), seals its record under |key| at |now| and its link
// to |appUrl| with |expires|; the seed is wiped before it returns. False with
// |error| (no secret in it) when the random source or the cipher fails.
bool draftEnrolment(const RecordKey& key, int64_t now, const std::string& appUrl, int64_t expires,
                    EnrolmentDraft& draft, std::string& error);

// checkAppUrl says whether |url| may be where links point: an https:// URL,
// or http:// on a loopback address (the app needs a secure origin), without
// spaces, quotes, angle brackets or '#'. |error| says why not.
bool checkAppUrl(const std::string& url, std::string& error);

// validLabel: at most kLongestLabel bytes, no control characters.
bool validLabel(const std::string& label);

}  // namespace quorvin::enrol
