#pragma once
// Copying the model's record into an item meta.

#include <filesystem>

#include "ai/answer.hpp"
#include "store/item_change.hpp"
#include "text/json.hpp"

namespace bc {

// Copies `result` into `meta` (changed in place): the model's title replaces the item's
// title only while that is still empty, the source address, or the uploaded file's name
// or stem; the summary fields are copied; `ai_title` and `ai_at` are always set. When the
// model read a file and its excerpt is longer than twice the text software extracted (or
// there is no stored text), the excerpt becomes the item's content.txt under `storage`.
// Never fails: a content.txt that cannot be written is passed over. Never saves meta.json.
// The write goes through `change` when one is given (an existing item's, so that it is
// undone with the change). Blocks on the one file write; any thread, under the caller's
// capture lock.
void apply_ai_result(const std::filesystem::path& storage, Json& meta, const AiResult& result,
                     ItemChange* change = nullptr);

}  // namespace bc
