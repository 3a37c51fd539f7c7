/*
 * Validates an optional cluster IP against the nodes' network interfaces. The text must be a
 * strict dotted-decimal IPv4 address without blank code points at either end. It must then differ
 * from every interface address and share a subnet with an interface of each node. A format failure
 * returns at once with one error. The node checks can add up to two errors, and is_valid follows
 * from whether any were collected. An absent cluster IP returns the result default-constructed,
 * with nothing checked.
 */
#include "jixshared/records/cluster_ip_validation.hpp"

#include <fmt/format.h>

#include "jixshared/util/utf8.hpp"

namespace jix {
namespace {

struct Edges {
    bool all_blank = true;       // every code point is white space (true for the empty text)
    bool blank_at_edge = false;  // the first or the last code point is white space
};

Edges blank_edges(std::string_view text) {
    Edges edges;
    std::size_t pos = 0;
    bool first = true;
    bool last_blank = false;
    while (pos < text.size()) {
        const auto c = utf8::decode_next(text, pos);
        // A code point that fails to decode counts as not blank.
        const bool blank = c && utf8::is_white_space(*c);
        if (first && blank) edges.blank_at_edge = true;
        if (!blank) edges.all_blank = false;
        last_blank = blank;
        first = false;
    }
    if (last_blank) edges.blank_at_edge = true;
    return edges;
}

bool same_network(std::uint32_t a, std::uint32_t b, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == (b & mask);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stops after three digits, so "1234.0.0.0" reads 123 and then fails at the '4', where a
        // dot is expected.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        // "0" is accepted, while "01" and "256" are rejected. Each address therefore has exactly
        // one accepted spelling.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

ClusterIpValidationResult validate_cluster_ip_config(const std::optional<std::string>& cluster_ip,
                                                     const std::vector<ClusterNodeInfo>& nodes) {
    ClusterIpValidationResult result;
    if (!cluster_ip) return result;
    // Returns a copy of the result, so each format check can end the function in one statement.
    const auto fail = [&](std::string message) {
        result.errors.push_back(std::move(message));
        result.is_valid = false;
        return result;
    };

    const Edges edges = blank_edges(*cluster_ip);
    // Empty and all-blank text get the same message as malformed text.
    if (edges.all_blank) return fail("Cluster IP must be a valid IPv4 address.");
    if (edges.blank_at_edge) return fail("Cluster IP must not contain leading/trailing whitespace.");
    const auto address = parse_ipv4_strict(*cluster_ip);
    if (!address) return fail("Cluster IP must be a valid IPv4 address.");

    // The strict form has one spelling per address, so the given text is the address's dotted-decimal text.
    [&] {
        for (const auto& node : nodes) {
            for (const auto& iface : node.interfaces) {
                // Compared as text, so an interface address written in a non-strict form is not
                // caught here.
                if (iface.ip == *cluster_ip) {
                    result.errors.push_back(fmt::format(
                        "Cluster IP must not match an existing node IP ({} on node {}).", iface.ip, node.node_id));
                    // Only the first clashing interface is reported, and the subnet check below
                    // still runs.
                    return;
                }
            }
        }
    }();

    // With no nodes, this loop adds nothing and the address passes.
    for (const auto& node : nodes) {
        bool attached = false;
        for (const auto& iface : node.interfaces) {
            // Interface addresses that fail the strict parse never count as sharing a subnet.
            const auto iface_address = parse_ipv4_strict(iface.ip);
            if (iface_address && same_network(*address, *iface_address, iface.cidr_prefix)) {
                attached = true;
                break;
            }
        }
        if (!attached) {
            result.errors.push_back(fmt::format("Cluster IP is not in a common subnet for node {}.", node.node_id));
            // Only the first node without a shared subnet is reported.
            break;
        }
    }
    result.is_valid = result.errors.empty();
    return result;
}

}  // namespace jix
