#include "backend/base/jobs/process_owner.h"

#include <unistd.h>

#include <optional>
#include <random>

#include "backend/base/core/atomic_io.h"

namespace tsy::process_owner {

namespace {

// Read once: the farm's sessions judge owners with it at every look over their inbox.
const std::string& this_pid_ns() {
    static const std::string ns = [] {
        char buf[128];
        const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }();
    return ns;
}

// The start time of process `pid` in clock ticks since boot; none once it has gone.
std::optional<long long> start_of(long long pid) {
    if (pid <= 0) return std::nullopt;
    const auto ticks = atomic_io::process_start_ticks(pid);
    if (!ticks) return std::nullopt;
    return static_cast<long long>(*ticks);
}

bool on_this_kernel(const Owner& who) {
    return !who.boot.empty() && !who.pid_ns.empty() && who.boot == atomic_io::boot_id() && who.pid_ns == this_pid_ns();
}

}  // namespace

Json Owner::to_json() const {
    Json doc = Json::object();
    doc["host"] = host;
    doc["pid"] = pid;
    doc["session"] = session;
    doc["boot"] = boot;
    doc["pid_ns"] = pid_ns;
    doc["pid_start"] = pid_start;
    return doc;
}

Owner Owner::read(const Json& value) {
    if (!value.is_object()) return {};
    auto text = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_number_integer() ? it->get<long long>() : 0LL;
    };
    return {.session = text("session"),
            .host = text("host"),
            .pid = number("pid"),
            .boot = text("boot"),
            .pid_ns = text("pid_ns"),
            .pid_start = number("pid_start")};
}

Owner Owner::of_this_process() {
    std::random_device entropy;
    static constexpr char digits[] = "0123456789abcdef";
    std::string session;
    for (int i = 0; i < 8; ++i) {
        const unsigned v = entropy();
        for (int k = 0; k < 4; ++k) session += digits[(v >> (4 * k)) & 0xF];
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return {.session = session,
            .host = host,
            .pid = ::getpid(),
            .boot = atomic_io::boot_id(),
            .pid_ns = this_pid_ns(),
            .pid_start = start_of(::getpid()).value_or(0)};
}

bool Owner::known_ended() const {
    if (!on_this_kernel(*this)) return false;
    const std::optional<long long> start = start_of(pid);
    return !start || *start != pid_start;
}

bool Owner::known_alive() const {
    if (!on_this_kernel(*this)) return false;
    const std::optional<long long> start = start_of(pid);
    return start && *start == pid_start;
}

}  // namespace tsy::process_owner
