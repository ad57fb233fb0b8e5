// The identity of a test and the two small numeric wrappers every record uses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vornale {

using LineNo = std::uint64_t;
using DurationMs = double;

// A shared immutable text: copies share one buffer through an atomic reference count.
class SharedStr {
public:
    SharedStr() = default;
    explicit SharedStr(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedStr(std::string_view text) : SharedStr(std::string(text)) {}
    SharedStr(const char* text) : SharedStr(std::string(text)) {}

    std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
    const std::string& str() const noexcept;
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return view().empty(); }

    friend bool operator==(const SharedStr& a, const SharedStr& b) noexcept { return a.view() == b.view(); }
    friend auto operator<=>(const SharedStr& a, const SharedStr& b) noexcept { return a.view() <=> b.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

// "module/path.py::Class::test[param]". Compares and hashes by its text.
class NodeId {
public:
    NodeId() = default;
    // Any text, unchanged and unvalidated (command-line node ids are made this way).
    explicit NodeId(std::string_view text) : text_(text) {}
    static NodeId make(std::string_view module_path, std::string_view name,
                       std::optional<std::string_view> param_id);

    std::string_view view() const noexcept { return text_.view(); }
    const std::string& str() const noexcept { return text_.str(); }
    std::string to_owned() const { return std::string(view()); }
    // The text before the first "::", or "" when there is none.
    std::string_view module_path() const noexcept;
    // NodeId("...") with the text quoted and escaped.
    std::string debug() const;

    friend bool operator==(const NodeId& a, const NodeId& b) noexcept { return a.view() == b.view(); }
    friend auto operator<=>(const NodeId& a, const NodeId& b) noexcept { return a.view() <=> b.view(); }

private:
    SharedStr text_;
};

// DurationMs in JSON: non-finite values are written as null; only numbers are read back.
void write_duration(nlohmann::ordered_json& out, DurationMs value);
std::expected<DurationMs, std::string> read_duration(const nlohmann::ordered_json& value);

}  // namespace vornale

template <>
struct std::hash<vornale::NodeId> {
    size_t operator()(const vornale::NodeId& id) const noexcept { return std::hash<std::string_view>{}(id.view()); }
};
template <>
struct std::hash<vornale::SharedStr> {
    size_t operator()(const vornale::SharedStr& s) const noexcept { return std::hash<std::string_view>{}(s.view()); }
};
