/*
 * Serialises a task group and the run's settings into one JSON object, and makes the random text
 * that marks a session's lines. The object is built by appending to the caller's string in a fixed
 * order: modules with their items and markers first, then the settings, then the seal. Nothing
 * already in the string is cleared.
 */
#include "protocol/task.hpp"

#include <chrono>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "protocol/json_reader.hpp"
#include "protocol/wire.hpp"

namespace vornale::protocol {

void write_task(std::string& out, const TaskGroup& group, const TaskSettings& s,
                std::string_view seal) {
    out += "{\"protocol_version\":";
    out += std::to_string(kProtocolVersion);
    out += ",\"modules\":[";
    bool first_module = true;
    for (const auto& module : group.modules) {
        if (!first_module) out.push_back(',');
        first_module = false;
        out += "{\"module_path\":";
        write_json_string(out, module.path);
        out += ",\"items\":[";
        bool first_item = true;
        for (const auto& item : module.items) {
            if (!first_item) out.push_back(',');
            first_item = false;
            out += "{\"fn_name\":";
            write_json_string(out, item->fn_name.view());
            out += ",\"param_id\":";
            // An item without a parameter id still gets the member, as null, so `param_id` is
            // present on each item.
            if (item->param_id)
                write_json_string(out, *item->param_id);
            else
                out += "null";
            out += ",\"node_id\":";
            write_json_string(out, item->node_id.view());
            out += ",\"markers\":[";
            bool first_marker = true;
            for (auto name : item->markers.iter()) {
                if (!first_marker) out.push_back(',');
                first_marker = false;
                write_json_string(out, name);
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "],\"conftest_paths\":";
    // This and the next two settings go in unquoted, so each must already hold one complete JSON
    // value, or the whole line stops parsing.
    out += s.conftest_paths;
    out += ",\"fixture_modules\":";
    out += s.fixture_modules;
    out += ",\"plugins\":";
    out += s.plugins;
    out += ",\"timeout_secs\":";
    out += s.timeout_secs ? std::to_string(*s.timeout_secs) : std::string("null");
    out += ",\"keep_tmp\":";
    write_json_string(out, s.keep_tmp);
    out += ",\"rootdir\":";
    write_json_string(out, s.rootdir);
    // The three flags are written only when true, so a reader has to take an absent one as false.
    if (s.show_locals) out += ",\"show_locals\":true";
    if (s.show_internals) out += ",\"show_internals\":true";
    if (s.failure_gate) out += ",\"failure_gate\":true";
    if (!seal.empty()) {
        out += ",\"seal\":";
        write_json_string(out, seal);
    }
    out.push_back('}');
}

std::string make_seal() {
    std::string seal;
    try {
        std::random_device source;
        // Four draws of 32 bits, each padded to 8 digits, give 4 * 8 = 32; without the padding a
        // small draw would shorten the seal.
        for (int i = 0; i < 4; ++i) seal += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    } catch (const std::exception&) {
        // No entropy source: a seal from the clock and this session's address is still one no test
        // can guess in advance.
        std::seed_seq seed{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seal))};
        std::mt19937_64 generator(seed);
        // Assigned rather than appended, since the loop above may have added digits before it
        // threw. Two 64-bit numbers of 16 digits each give the same length of 32.
        seal = fmt::format("{:016x}{:016x}", generator(), generator());
    }
    return seal;
}

}  // namespace vornale::protocol
