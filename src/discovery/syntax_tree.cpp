/*
 * Hands out aligned memory by moving a cursor through growing blocks; single allocations are not
 * given back, and the blocks go with the arena. When the current block is too small a new one is
 * started and the rest of the old one stays unused.
 */
#include "discovery/syntax_tree.hpp"

#include <algorithm>
#include <cstring>

namespace vornale::discovery::syntax {

namespace {
constexpr std::size_t kBlockSize = 16 * 1024;
}

void* Arena::allocate(std::size_t size, std::size_t align) {
    auto addr = reinterpret_cast<std::uintptr_t>(cur_);
    // At address 13 with alignment 8 the pad is (8 - 5) % 8 = 3; at address 16 it is 0.
    std::size_t pad = (align - addr % align) % align;
    if (cur_ == nullptr || pad + size > left_) {
        // Blocks grow with the module, so small files stay cheap and big ones make few blocks.
        std::size_t want = std::max({kBlockSize << std::min<std::size_t>(blocks_.size(), 6), size + align});
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(want));
        cur_ = blocks_.back().get();
        left_ = want;
        addr = reinterpret_cast<std::uintptr_t>(cur_);
        pad = (align - addr % align) % align;
    }
    std::byte* out = cur_ + pad;
    cur_ = out + size;
    left_ -= pad + size;
    return out;
}

std::string_view Arena::copy(std::string_view s) {
    if (s.empty()) return {};
    char* out = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(out, s.data(), s.size());
    return {out, s.size()};
}

}  // namespace vornale::discovery::syntax
