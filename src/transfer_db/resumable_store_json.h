#pragma once
// The uploads in progress as the text of their state file, and back.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transfer_db/resumable_store.h"

namespace qs::transfer {

// An object keyed by upload id; times in nanoseconds since the Unix epoch, so that nothing is rounded.
std::string encodeResumable(const std::vector<ResumableUpload>& uploads);

// Every upload of text that fits; fails with the first problem met (TransferDbErrc::Unparsable or BadEntry,
// without an id or a token in the detail), the uploads that fit still in uploads.
Result<void> decodeResumable(std::string_view text, std::vector<ResumableUpload>& uploads);

}  // namespace qs::transfer
