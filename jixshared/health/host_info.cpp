#include "jixshared/health/host_info.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

namespace jix::host_info {
namespace {

// File systems with nothing to fill: kernel interfaces, pseudo terminals, automount triggers, read-only images.
constexpr std::array<std::string_view, 23> PSEUDO_FS_TYPES = {
    "autofs",   "binfmt_misc", "bpf",        "cgroup",    "cgroup2",  "configfs", "debugfs", "devpts",
    "devtmpfs", "efivarfs",    "fusectl",    "hugetlbfs", "mqueue",   "nsfs",     "proc",    "pstore",
    "rootfs",   "rpc_pipefs",  "securityfs", "selinuxfs", "squashfs", "sysfs",    "tracefs",
};

// The statistics call on a hard-mounted network share whose server is gone blocks without end; the server's health
// probe runs this list, so such shares are never asked.
constexpr std::array<std::string_view, 4> NETWORK_FS_TYPES = {"nfs", "nfs4", "cifs", "smb3"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// True when `path` is `dir` or lies below it, in whole path components.
bool is_at_or_under(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

bool is_kernel_mount_point(std::string_view mount_point) {
    if (is_at_or_under(mount_point, "/sys") || is_at_or_under(mount_point, "/proc")) return true;
    // /run holds runtime state in memory; removable media the desktop mounts under /run/media are real disks.
    return is_at_or_under(mount_point, "/run") && !is_at_or_under(mount_point, "/run/media");
}

// The mount table writes blank, tab, line feed and backslash in a mount point as a backslash and three octal digits.
std::string decode_mount_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto is_octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Fields of one mount-table line, which the kernel separates by single blanks.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        pos = end;
    }
    return fields;
}

// The whole content of a file; the /proc files report size 0, so it is read to its end rather than by size.
std::optional<std::string> read_host_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> parse_mount_table(std::string_view mount_table) {
    std::vector<std::string> mount_points;
    std::size_t pos = 0;
    while (pos < mount_table.size()) {
        const auto end = std::min(mount_table.find('\n', pos), mount_table.size());
        const auto fields = split_fields(mount_table.substr(pos, end - pos));
        pos = end + 1;
        // source, mount point, type, options, dump, pass
        if (fields.size() < 3) continue;
        auto mount_point = decode_mount_escapes(fields[1]);
        if (!mount_point.starts_with('/')) continue;
        if (contains(PSEUDO_FS_TYPES, fields[2]) || contains(NETWORK_FS_TYPES, fields[2])) continue;
        if (is_kernel_mount_point(mount_point)) continue;
        mount_points.push_back(std::move(mount_point));
    }
    return mount_points;
}

std::vector<MountedFs> read_mounted_file_systems() {
    std::vector<MountedFs> file_systems;
    const auto table = read_host_file("/proc/self/mounts");
    if (!table) return file_systems;
    for (const auto& mount_point : parse_mount_table(*table)) {
        struct statvfs st {};
        // A mount we may not look into, or one that went away since the table was read, is simply not listed.
        if (::statvfs(mount_point.c_str(), &st) != 0) continue;
        const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        file_systems.push_back(MountedFs{
            .mount_point = to_utf8_lossy(mount_point),
            .total_bytes = static_cast<std::uint64_t>(st.f_blocks) * block,
            .available_bytes = static_cast<std::uint64_t>(st.f_bavail) * block,
        });
    }
    return file_systems;
}

MemInfo parse_mem_info(std::string_view meminfo) {
    MemInfo info;
    std::optional<std::uint64_t> mem_available;
    std::uint64_t mem_free = 0, buffers = 0, cached = 0;
    std::size_t pos = 0;
    while (pos < meminfo.size()) {
        const auto end = std::min(meminfo.find('\n', pos), meminfo.size());
        const auto line = meminfo.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        const auto fields = split_fields(line.substr(colon + 1));
        if (fields.empty()) continue;
        const auto number = parse_u64(fields[0]);
        if (!number) continue;
        const std::uint64_t bytes = (fields.size() > 1 && fields[1] == "kB") ? *number * 1024 : *number;
        if (key == "MemTotal")
            info.mem_total = bytes;
        else if (key == "MemAvailable")
            mem_available = bytes;
        else if (key == "SwapTotal")
            info.swap_total = bytes;
        else if (key == "SwapFree")
            info.swap_free = bytes;
        else if (key == "MemFree")
            mem_free = bytes;
        else if (key == "Buffers")
            buffers = bytes;
        else if (key == "Cached")
            cached = bytes;
    }
    // Kernels before 3.14 do not report MemAvailable. Free memory plus the buffers and the page cache is what such a
    // host could hand out by dropping caches; it overstates a little (not every cached page can be dropped), which is
    // the usual estimate and good enough for a figure that only gets printed.
    info.mem_available = mem_available.value_or(mem_free + buffers + cached);
    return info;
}

MemInfo read_mem_info() {
    const auto text = read_host_file("/proc/meminfo");
    return text ? parse_mem_info(*text) : MemInfo{};
}

std::string to_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; later bytes are 0x80..0xBF. The narrowed
        // second-byte ranges exclude overlong forms, surrogates and code points above U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
            len = 2;
        else if (b0 == 0xE0)
            len = 3, lo = 0xA0;
        else if (b0 == 0xED)
            len = 3, hi = 0x9F;
        else if (b0 >= 0xE1 && b0 <= 0xEF)
            len = 3;
        else if (b0 == 0xF0)
            len = 4, lo = 0x90;
        else if (b0 == 0xF4)
            len = 4, hi = 0x8F;
        else if (b0 >= 0xF1 && b0 <= 0xF3)
            len = 4;
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < bytes.size(); ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            // The valid start of a sequence that breaks off is replaced as one unit; the byte that broke it is read
            // afresh.
            out += REPLACEMENT;
        }
        i += k;
    }
    return out;
}

}  // namespace jix::host_info
