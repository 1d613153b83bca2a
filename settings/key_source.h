// Where a program outside the library gets its record key: a named key file,
// else the record key setting the library itself reads.
#pragma once

#include <string>

#include "record/record_cipher.h"

namespace quorvin::settings {

// loadKey loads the record key from |keyFile|, or from the record key setting
// when it is empty. On failure |error| says why, without key material.
bool loadKey(const std::string& keyFile, RecordKey& key, std::string& error);

}  // namespace quorvin::settings
