// The known name a misspelt one most likely meant, for warnings about unknown configuration keys.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// The index of the candidate nearest to `name` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours, each one edit) on ASCII case-folded bytes, when it is
// close enough to be a slip: at most a third of the candidate's length and at most 3 edits. The
// first of equally near candidates wins; nothing when none is close.
std::optional<std::size_t> NearestName(std::string_view name,
                                       std::span<const std::string_view> candidates);

// The edit distance NearestName measures, exposed for its tests.
std::size_t FoldedEditDistance(std::string_view a, std::string_view b);
