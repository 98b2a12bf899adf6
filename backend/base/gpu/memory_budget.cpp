#include "backend/base/gpu/memory_budget.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "backend/base/core/memory_words.h"

namespace tsy::memory_budget {

namespace fs = std::filesystem;

namespace {

std::mutex& sources_mutex() {
    static std::mutex m;
    return m;
}

detail::Sources& current_sources() {
    static detail::Sources s;
    return s;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file holding one number; none for "max", an empty file or anything unreadable.
std::optional<std::int64_t> read_number(const fs::path& path) {
    const std::optional<std::string> text = read_text(path);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    long long v = -1;
    if (!(in >> v) || v < 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Every value of a file of "key value" lines (memory.stat, memory.events) by its key.
std::map<std::string, std::int64_t> keyed_numbers(const fs::path& path) {
    std::map<std::string, std::int64_t> out;
    const std::optional<std::string> text = read_text(path);
    if (!text) return out;
    std::istringstream in(*text);
    std::string k;
    long long v = 0;
    while (in >> k >> v) out.emplace(k, static_cast<std::int64_t>(v));
    return out;
}

// The value of `key` in such a file.
std::optional<std::int64_t> keyed_number(const fs::path& path, const std::string& key) {
    const std::map<std::string, std::int64_t> values = keyed_numbers(path);
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// What of a group's use the kernel gives back before the group is out of memory: the file
// pages that no process maps and that wait for no write, on either list (under pressure the
// kernel moves active pages to the inactive list and frees them), and the inactive list
// whole at least. Version 1 names its hierarchy's totals "total_", the group's own without.
std::int64_t reclaimable(const fs::path& dir, bool v2) {
    const std::map<std::string, std::int64_t> stat = keyed_numbers(dir / "memory.stat");
    const auto value = [&](const char* v2_key, const char* v1_key) -> std::int64_t {
        if (v2) {
            const auto it = stat.find(v2_key);
            return it == stat.end() ? 0 : std::max<std::int64_t>(it->second, 0);
        }
        auto it = stat.find(std::string("total_") + v1_key);
        if (it == stat.end()) it = stat.find(v1_key);
        return it == stat.end() ? 0 : std::max<std::int64_t>(it->second, 0);
    };
    const std::int64_t inactive = value("inactive_file", "inactive_file");
    const std::int64_t clean = inactive + value("active_file", "active_file") - value("file_mapped", "mapped_file") -
                               value("file_dirty", "dirty") - value("file_writeback", "writeback");
    return std::max(inactive, clean);
}

// Undoes the octal escapes the mount table writes for spaces and the like ("\040").
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Mount {
    fs::path root;   // the folder of the hierarchy mounted here
    fs::path point;  // where it is mounted
};

// The process's own mount table, kept between reads: a request line to an engine server
// carries the room its group leaves, so the table is asked for many times a second, and
// the kernel's text of it is long on a busy host. The kernel marks the open table when a
// mount comes or goes (poll reports it), and only then is it read again; a process that
// forked reads its own afresh. Another file (a test's) is read every time.
std::optional<std::string> mount_table(const fs::path& mountinfo) {
    if (mountinfo != detail::Sources().mountinfo) return read_text(mountinfo);
    static std::mutex mutex;
    static int fd = -1;
    static pid_t owner = 0;
    static std::optional<std::string> text;
    std::lock_guard lock(mutex);
    bool fresh = fd >= 0 && owner == ::getpid();
    if (fresh) {
        pollfd p{fd, POLLPRI, 0};
        fresh = ::poll(&p, 1, 0) == 0;
    } else {
        if (fd >= 0) ::close(fd);
        fd = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
        owner = ::getpid();
        // The first poll of a new descriptor only takes note of the table as it stands.
        if (fd >= 0) {
            pollfd p{fd, POLLPRI, 0};
            (void)::poll(&p, 1, 0);
        }
    }
    if (!fresh || !text) text = read_text(mountinfo);
    return text;
}

// The mount of the cgroup2 hierarchy (version 2), or of the v1 hierarchy carrying
// `controller` (version 1).
std::optional<Mount> cgroup_mount(const fs::path& mountinfo, int version, const std::string& controller) {
    const std::optional<std::string> text = mount_table(mountinfo);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string& type = *(dash + 1);
        const std::string super = dash + 3 < fields.end() ? *(dash + 3) : std::string();
        bool wanted = false;
        if (version == 2) {
            wanted = type == "cgroup2";
        } else if (type == "cgroup") {
            std::istringstream opts(super);
            for (std::string o; std::getline(opts, o, ',');) wanted = wanted || o == controller;
        }
        if (wanted) return Mount{unescape(fields[3]), unescape(fields[4])};
    }
    return std::nullopt;
}

// The process's path in the hierarchy of `version` (the "0::" line, or the line whose
// controllers include `controller`).
std::optional<std::string> cgroup_path(const fs::path& cgroup, int version, const std::string& controller) {
    const std::optional<std::string> text = read_text(cgroup);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (version == 2 && id == "0" && controllers.empty()) return path;
        if (version == 1) {
            std::istringstream in(controllers);
            for (std::string c; std::getline(in, c, ',');)
                if (c == controller) return path;
        }
    }
    return std::nullopt;
}

// The process's group folder and every folder above it up to the hierarchy's mount,
// innermost first.
std::vector<fs::path> group_chain(const detail::Sources& src, int version, const std::string& controller = "memory") {
    const std::optional<Mount> mount = cgroup_mount(src.mountinfo, version, controller);
    const std::optional<std::string> path = cgroup_path(src.cgroup, version, controller);
    if (!mount || !path) return {};
    // Under a cgroup namespace the mount's root is the process's own group and the path
    // it reads is relative to it; elsewhere the path is the whole way from the root.
    const std::string root = mount->root.generic_string();
    std::string rel = *path;
    if (root != "/" && (rel == root || rel.starts_with(root + "/"))) rel = rel.substr(root.size());
    else if (root != "/" && !rel.starts_with(root)) rel = "/";
    fs::path dir = mount->point;
    for (const auto& part : fs::path(rel).relative_path()) {
        if (part == "..") return {mount->point};
        if (!part.empty() && part != ".") dir /= part;
    }
    std::vector<fs::path> chain;
    for (fs::path p = dir;; p = p.parent_path()) {
        chain.push_back(p);
        if (p == mount->point || p == p.parent_path() || !p.generic_string().starts_with(mount->point.generic_string()))
            break;
    }
    return chain;
}

// v1 reports "no limit" as a page-rounded huge number.
constexpr std::int64_t V1_UNLIMITED = std::int64_t{1} << 60;

std::optional<GroupLimit> level_limit(const fs::path& dir, int version) {
    GroupLimit g;
    g.group = dir;
    g.version = version;
    const bool v2 = version == 2;
    const std::optional<std::int64_t> limit = read_number(dir / (v2 ? "memory.max" : "memory.limit_in_bytes"));
    // Version 1 writes a huge number for no limit.
    if (!limit || (!v2 && *limit >= V1_UNLIMITED)) return std::nullopt;
    g.limit = *limit;
    const std::optional<std::int64_t> used = read_number(dir / (v2 ? "memory.current" : "memory.usage_in_bytes"));
    g.used = used.value_or(0);
    g.used -= std::min(reclaimable(dir, v2), g.used);
    return g;
}

}  // namespace

void detail::set_sources(const Sources& sources) {
    std::lock_guard lock(sources_mutex());
    Sources& s = current_sources();
    const Sources defaults;
    s.cgroup = sources.cgroup.empty() ? defaults.cgroup : sources.cgroup;
    s.mountinfo = sources.mountinfo.empty() ? defaults.mountinfo : sources.mountinfo;
    s.meminfo = sources.meminfo.empty() ? defaults.meminfo : sources.meminfo;
}

detail::Sources detail::sources() {
    std::lock_guard lock(sources_mutex());
    return current_sources();
}

std::vector<std::pair<fs::path, int>> detail::controller_groups(const std::string& controller) {
    const detail::Sources src = detail::sources();
    std::vector<std::pair<fs::path, int>> out;
    for (int version : {2, 1})
        for (const fs::path& dir : group_chain(src, version, controller)) out.emplace_back(dir, version);
    return out;
}

std::optional<std::pair<fs::path, int>> detail::own_group() {
    const detail::Sources src = detail::sources();
    for (int version : {2, 1}) {
        const std::vector<fs::path> chain = group_chain(src, version);
        if (chain.empty()) continue;
        std::error_code ec;
        if (version == 1 || fs::exists(chain.front() / "memory.current", ec)) return std::make_pair(chain.front(), version);
    }
    return std::nullopt;
}

std::optional<GroupLimit> group_limit() {
    const detail::Sources src = detail::sources();
    std::optional<GroupLimit> tightest;
    for (int version : {2, 1}) {
        for (const fs::path& dir : group_chain(src, version)) {
            const std::optional<GroupLimit> g = level_limit(dir, version);
            if (g && (!tightest || g->room() < tightest->room())) tightest = g;
        }
    }
    return tightest;
}

std::int64_t share(int percent) { return usable_bytes() / 100 * std::clamp(percent, 1, 100); }

int fitting(std::int64_t bytes_each, int most, int percent) {
    if (most <= 1 || bytes_each <= 0) return std::max(1, most);
    return std::max(1, count_within(usable_bytes(), bytes_each, most, percent));
}

int count_within(std::int64_t room, std::int64_t bytes_each, int most, int percent, std::int64_t fixed) {
    most = std::max(most, 0);
    const std::int64_t share =
        std::max<std::int64_t>(room, 0) / 100 * std::clamp(percent, 1, 100) - std::max<std::int64_t>(fixed, 0);
    if (share < 0) return 0;
    if (bytes_each <= 0) return most;
    return static_cast<int>(std::min<std::int64_t>(share / bytes_each, most));
}

std::optional<std::int64_t> host_available() {
    const detail::Sources src = detail::sources();
    if (const std::optional<std::string> text = read_text(src.meminfo)) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("MemAvailable:")) continue;
            std::istringstream fields(line.substr(13));
            long long kib = -1;
            fields >> kib;
            if (fields && kib >= 0) return static_cast<std::int64_t>(kib) * 1024;
            break;
        }
    }
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<std::int64_t>(pages) * page;
    return std::nullopt;
}

std::int64_t usable_bytes() {
    std::optional<std::int64_t> room = host_available();
    if (const std::optional<GroupLimit> g = group_limit()) room = room ? std::min(*room, g->room()) : g->room();
    return room.value_or(std::int64_t{1} << 30);
}

namespace {
std::atomic<bool> large_go_back{false};
}

void trim_heaps() {
    if constexpr (!SANITIZER_ALLOCATOR) ::malloc_trim(0);
}

void give_large_blocks_back() {
    if constexpr (SANITIZER_ALLOCATOR) return;
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
    large_go_back.store(true, std::memory_order_relaxed);
}

bool large_blocks_go_back() { return large_go_back.load(std::memory_order_relaxed); }

std::optional<std::int64_t> oom_kills() {
    const detail::Sources src = detail::sources();
    std::optional<std::int64_t> total;
    for (int version : {2, 1}) {
        for (const fs::path& dir : group_chain(src, version)) {
            const std::optional<std::int64_t> n = version == 2 ? keyed_number(dir / "memory.events", "oom_kill")
                                                               : keyed_number(dir / "memory.oom_control", "oom_kill");
            if (n) total = total.value_or(0) + *n;
        }
    }
    return total;
}

std::string size_text(std::int64_t bytes) {
    char text[64];
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    if (gib >= 1.0) std::snprintf(text, sizeof text, "%.1f GiB", gib);
    else std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string kill_words(std::string_view who, std::optional<int> code, std::optional<std::int64_t> kills_before,
                       std::optional<std::int64_t> kills_now, const std::optional<GroupLimit>& group) {
    if (!code || *code != -9 || !kills_now || *kills_now <= kills_before.value_or(0)) return {};
    if (!group) return memory_words::kill_text(who, "", "");
    return memory_words::kill_text(who, size_text(group->limit), group->group.string());
}

std::string kill_words(std::string_view who, std::optional<int> code, std::optional<std::int64_t> kills_before) {
    return kill_words(who, code, kills_before, oom_kills(), group_limit());
}

}  // namespace tsy::memory_budget
