// Checks a parsed concrete tree for what CPython rejects although the grammar accepts it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/ts_grammar.hpp"

namespace vornale::discovery::ts {

// Nesting limits. CPython refuses more than 200 open brackets and 99 indentation levels; the
// tree depth bound keeps the recursive conversion that follows within a small stack.
inline constexpr std::uint32_t kMaxBrackets = 200;
inline constexpr std::uint32_t kMaxIndentLevels = 99;
inline constexpr std::uint32_t kMaxTreeDepth = 1000;

// One node of the tree in pre-order, as the conversion that follows reads it: `end` is the index
// just past the node's subtree, so the next sibling of node i is node `end`.
struct FlatNode {
    TSNode node;
    std::uint32_t end;
    TSFieldId field;
    K kind;
    bool named;
};

// True when the tree is free of errors and of the constructs CPython refuses. With `flat`, also
// records every node walked (plain strings without their pieces).
bool strict_check(TSNode root, std::string_view source, const Grammar& g, std::vector<FlatNode>* flat = nullptr);

}  // namespace vornale::discovery::ts
